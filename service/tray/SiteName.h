// SiteName: how the tray names a site to the person at the desktop.
#pragma once

#include <QString>

namespace sitename {

// The registrable domain of origin's host (the public suffix plus one label, from the system's
// Public Suffix List: "https://www.mybank.example.co.uk:8443" -> "example.co.uk"). For a host that
// has none (an IP address, "localhost", a bare public suffix) the host itself; for text that is no
// origin, the text. In the form DisplayHost gives (lookAlike as there; may be null).
QString RegistrableDomain(const QString& origin, bool* lookAlike = nullptr);

// Whether origin's host has a registrable domain (not an address, "localhost" or a bare suffix).
bool HasRegistrableDomain(const QString& origin);

// A host name as a browser's address bar shows it: in Unicode only when every internationalised
// label passes the spoof checks browsers make (ICU's spoof checker: one script per label or an
// allowed mix such as Latin+Han+Kana, characters recommended for identifiers, no invisible or
// hidden-overlay characters, no mixed digit systems; and not a look-alike of an ASCII name, that
// is, its confusable skeleton is not plain ASCII). Otherwise the ASCII ("xn--") form, with
// *lookAlike true (may be null). ASCII names come back as they are, lookAlike false.
// asciiHost: the host in its ASCII form, as browsers send it in an Origin.
QString DisplayHost(const QString& asciiHost, bool* lookAlike = nullptr);

// text with a line-break opportunity (U+200B) after every character, so that a label can wrap a
// long name without blanks anywhere.
QString Breakable(const QString& text);

// text shortened to at most maxChars characters by an ellipsis in its middle (both ends stay, so
// that a look-alike cannot hide its real domain at the end).
QString ElideMiddle(const QString& text, int maxChars);

}  // namespace sitename
