#!/bin/bash
# The guest suite: the product on a real kernel, the pad a UHID device (inkwise-padsim --uhid),
# the real hidapi, nothing preloaded. Boots one QEMU guest (scripts/vm-test) and runs:
#  - the library end to end: every exported request, capture samples, evaluation, the desktop
#    picture, unplug and replug by the kernel's own uevents with the status callback;
#  - files both ways, 64 MiB files included, with a lost report and the resume, and plugging
#    during a transfer (not the 200 files with random losses: a minute more on the emulated CPU
#    for what the plain suite covers);
#  - the service end to end with pages (requests, capture in both modes, evaluation, unplug and
#    replug during capture), in a guest without the socket diagnostics modules (no module
#    loader); not the scenarios that time the service or count its memory and descriptors, which
#    the emulated CPU makes meaningless;
#  - the socket-owner look-ups there;
#  - the C API client, inkwise-cli status and doctor on the hidraw node, the udev rule under
#    `udevadm test` for each supported pad.
# Exit status: the number of failed programs.
#   tests/guest/suite.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
cmake --build "$build" -j "$(nproc)" --target device_api_guest_tests filetransfer_guest_tests \
  service_e2e_guest_tests service_socket_owner_tests device_api_c_client inkwise-padsim inkwise-cli KDInkwise
exec "$top/scripts/vm-test" -b "$build" -t 900 \
  "$build/bin/device_api_guest_tests" \
  "$build/bin/filetransfer_guest_tests --gtest_filter=-*ManyFiles*" \
  "$build/bin/service_e2e_guest_tests --gtest_filter=*Requests*:*Capture*:*Evaluation*:*Unplug*:-*SilentPad*" \
  "$build/bin/service_socket_owner_tests" \
  "tests/guest/pad_node_test.sh $build"
