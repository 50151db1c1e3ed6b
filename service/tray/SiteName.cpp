// SiteName: the registrable domain through libpsl, and the shapes of long names.
#include "SiteName.h"

#include <QUrl>

#include <arpa/inet.h>
#include <libpsl.h>
#include <netinet/in.h>

namespace sitename {

QString RegistrableDomain(const QString& origin) {
    const QUrl url(origin, QUrl::StrictMode);
    const QString host = url.host(QUrl::FullyEncoded);  // punycode: the list's form
    if (!url.isValid() || host.isEmpty()) return origin;
    // An address is its own name (the list would take "127.0.0.1" for a domain under "1").
    const QByteArray literal = url.host().toLatin1();
    in6_addr address;
    if (inet_pton(AF_INET, literal.constData(), &address) == 1 ||
        inet_pton(AF_INET6, literal.constData(), &address) == 1)
        return url.host();
    // The list installed on the system (updated with it), else the copy built into the library.
    static const psl_ctx_t* const psl = [] {
        const psl_ctx_t* ctx = psl_latest(nullptr);
        return ctx != nullptr ? ctx : psl_builtin();
    }();
    const QByteArray ascii = host.toLower().toUtf8();
    const char* domain = psl != nullptr ? psl_registrable_domain(psl, ascii.constData()) : nullptr;
    if (domain == nullptr) return url.host();  // an address, localhost, a bare suffix
    // Unicode where Qt's IDN policy deems the top-level domain safe from look-alike letters,
    // otherwise the "xn--" form.
    const QString registrable = QUrl::fromAce(QByteArray(domain));
    return registrable.isEmpty() ? QString::fromUtf8(domain) : registrable;
}

QString Breakable(const QString& text) {
    QString out;
    out.reserve(text.size() * 2);
    for (int i = 0; i < text.size(); ++i) {
        out.append(text.at(i));
        // Never between the halves of a surrogate pair.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size()) continue;
        out.append(QChar(0x200B));
    }
    return out;
}

QString ElideMiddle(const QString& text, int maxChars) {
    if (text.size() <= maxChars || maxChars < 3) return text;
    const int keep = maxChars - 1;
    const int head = keep / 2;
    const int tail = keep - head;
    return text.left(head) + QChar(0x2026) + text.right(tail);
}

}  // namespace sitename
