# Hardening of the optimised builds (Release, RelWithDebInfo, MinSizeRel: what the package ships),
# as Debian builds its own packages: fortified libc calls, stack protector, stack clash and
# control-flow protection, read-only relocations bound at start-up, position-independent
# executables. `hardening-check` (devscripts) checks the packaged programs. Sanitizer builds go
# without: fortified calls hide some of the errors the sanitizers report.
if(INKWISE_SANITIZE)
  return()
endif()
set(_inkwise_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
add_compile_options(
  "$<${_inkwise_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
  "$<${_inkwise_optimised}:-fstack-protector-strong;-fstack-clash-protection;-fcf-protection>")
add_link_options("$<${_inkwise_optimised}:LINKER:-z,relro,-z,now>")
include(CheckPIESupported)
check_pie_supported()
unset(_inkwise_optimised)
