// SiteName: how the tray names a site to the person at the desktop.
#pragma once

#include <QString>

namespace sitename {

// The registrable domain of origin's host (the public suffix plus one label, from the system's
// Public Suffix List: "https://www.mybank.example.co.uk:8443" -> "example.co.uk"). For a host that
// has none (an IP address, "localhost", a bare public suffix) the host itself; for text that is no
// origin, the text.
QString RegistrableDomain(const QString& origin);

// text with a line-break opportunity (U+200B) after every character, so that a label can wrap a
// long name without blanks anywhere.
QString Breakable(const QString& text);

// text shortened to at most maxChars characters by an ellipsis in its middle (both ends stay, so
// that a look-alike cannot hide its real domain at the end).
QString ElideMiddle(const QString& text, int maxChars);

}  // namespace sitename
