// RegistrableDomain: the site an origin belongs to, from the system's Public Suffix List.
#pragma once

#include <string>

namespace inkwise {

// The registrable domain of a normalised origin's host (the public suffix plus one label:
// "https://a.b.shop.example.co.uk:8443" -> "example.co.uk"), in the ASCII form the origin has. For a
// host without one (an IP address, "localhost", a bare public suffix) the host itself; for text
// that is no "scheme://host[:port]" origin, the text. Any thread.
std::string RegistrableDomainOf(const std::string& origin);

// Whether the host of a normalised origin has a registrable domain (then RegistrableDomainOf gives
// it). Any thread.
bool HasRegistrableDomain(const std::string& origin);

}  // namespace inkwise
