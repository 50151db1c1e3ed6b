// SiteName: the registrable domain through libpsl, the spoof-checked display of internationalised
// names through ICU, and the shapes of long names.
#include "SiteName.h"

#include <QStringList>
#include <QUrl>
#include <QVector>

#include <arpa/inet.h>
#include <libpsl.h>
#include <netinet/in.h>
#include <unicode/uidna.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <memory>

namespace sitename {

namespace {

// Longest name DNS allows; anything longer is no host name and is shown as given.
constexpr int kMaxHostChars = 253;

struct SpoofCheckerCloser {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};
struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The checks of one label, configured once (ICU's checker may then be used from any thread).
// Null when ICU cannot give one: every internationalised name is then shown in its ASCII form.
const USpoofChecker* Checker() {
    static const std::unique_ptr<USpoofChecker, SpoofCheckerCloser> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, SpoofCheckerCloser> sc(uspoof_open(&status));
        if (U_FAILURE(status)) return std::unique_ptr<USpoofChecker, SpoofCheckerCloser>();
        uspoof_setChecks(sc.get(),
                         USPOOF_RESTRICTION_LEVEL | USPOOF_CHAR_LIMIT | USPOOF_INVISIBLE | USPOOF_MIXED_NUMBERS |
                             USPOOF_HIDDEN_OVERLAY,
                         &status);
        // One script per label, or Latin with Han and Kana, Bopomofo or Hangul.
        uspoof_setRestrictionLevel(sc.get(), USPOOF_HIGHLY_RESTRICTIVE);
        // Only the characters Unicode recommends for identifiers (no symbols, no historic or
        // obsolete letters that look like common ones).
        uspoof_setAllowedUnicodeSet(sc.get(), uspoof_getRecommendedUnicodeSet(&status), &status);
        if (U_FAILURE(status)) return std::unique_ptr<USpoofChecker, SpoofCheckerCloser>();
        return sc;
    }();
    return checker.get();
}

const UIDNA* Idna() {
    static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, IdnaCloser> converter(uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_CHECK_CONTEXTO,
            &status));
        return U_FAILURE(status) ? std::unique_ptr<UIDNA, IdnaCloser>() : std::move(converter);
    }();
    return idna.get();
}

bool IsAscii(const QString& text) {
    for (QChar c : text)
        if (c.unicode() > 0x7F) return false;
    return true;
}

bool IsLatinOrCommon(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    return U_SUCCESS(status) && (script == USCRIPT_LATIN || script == USCRIPT_COMMON || script == USCRIPT_INHERITED);
}

// Whether label imitates a Latin name. Its skeleton (what it looks like: confusable letters mapped
// to one prototype, NFD) tells: a Latin label whose skeleton is plain ASCII imitates an ASCII name
// ("pɑypal" with a Latin alpha); a label in another script whose skeleton is all Latin is a
// whole-script look-alike ("аррӏе" in Cyrillic, "αρριε" in Greek).
bool ImitatesLatin(const USpoofChecker* checker, const QString& label) {
    UErrorCode status = U_ZERO_ERROR;
    const auto* text = reinterpret_cast<const UChar*>(label.utf16());
    QVector<UChar> skeleton(label.size() * 4 + 16);
    int32_t length = uspoof_getSkeleton(checker, 0, text, label.size(), skeleton.data(), skeleton.size(), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        skeleton.resize(length + 1);
        length = uspoof_getSkeleton(checker, 0, text, label.size(), skeleton.data(), skeleton.size(), &status);
    }
    if (U_FAILURE(status)) return true;
    const QString shape = QString::fromUtf16(reinterpret_cast<const char16_t*>(skeleton.constData()), length);
    const QVector<uint> letters = label.toUcs4();
    const bool latinLabel = std::all_of(letters.begin(), letters.end(), IsLatinOrCommon);
    if (latinLabel) return IsAscii(shape);
    const QVector<uint> shapes = shape.toUcs4();
    return std::all_of(shapes.begin(), shapes.end(), IsLatinOrCommon);
}

// The script of a label's letters (the first one that is not Common or Inherited).
UScriptCode MainScript(const QString& label) {
    for (uint c : label.toUcs4()) {
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
        if (U_SUCCESS(status) && script != USCRIPT_COMMON && script != USCRIPT_INHERITED) return script;
    }
    return USCRIPT_COMMON;
}

// tldScript: the script of the name's top-level domain when it is internationalised (".рф"),
// USCRIPT_COMMON otherwise. A label in that script is not taken for an imitation of a Latin name:
// under its own country's domain the script is what readers expect.
bool LabelIsSafe(const QString& label, UScriptCode tldScript) {
    if (IsAscii(label)) return true;
    const USpoofChecker* checker = Checker();
    if (checker == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t failed =
        uspoof_check2(checker, reinterpret_cast<const UChar*>(label.utf16()), label.size(), nullptr, &status);
    if (U_FAILURE(status) || failed != 0) return false;
    if (tldScript != USCRIPT_COMMON && tldScript != USCRIPT_LATIN && MainScript(label) == tldScript) return true;
    return !ImitatesLatin(checker, label);
}

}  // namespace

QString DisplayHost(const QString& asciiHost, bool* lookAlike) {
    if (lookAlike != nullptr) *lookAlike = false;
    // Only names with an internationalised label need a look; addresses and plain names stay.
    if (!asciiHost.contains(QLatin1String("xn--"), Qt::CaseInsensitive) || asciiHost.size() > kMaxHostChars)
        return asciiHost;
    const UIDNA* idna = Idna();
    QString unicode;
    if (idna != nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        QVector<UChar> out(asciiHost.size() * 4 + 16);
        const int32_t length = uidna_nameToUnicode(idna, reinterpret_cast<const UChar*>(asciiHost.utf16()),
                                                   asciiHost.size(), out.data(), out.size(), &info, &status);
        if (U_SUCCESS(status) && info.errors == 0 && length <= out.size())
            unicode = QString::fromUtf16(reinterpret_cast<const char16_t*>(out.constData()), length);
    }
    bool safe = !unicode.isEmpty();
    if (safe) {
        const QStringList labels = unicode.split(QLatin1Char('.'));
        const UScriptCode tldScript = IsAscii(labels.last()) ? USCRIPT_COMMON : MainScript(labels.last());
        for (const QString& label : labels) safe = safe && LabelIsSafe(label, tldScript);
    }
    if (safe) return unicode;
    if (lookAlike != nullptr) *lookAlike = true;
    return asciiHost;
}

namespace {
// The registrable domain in its ASCII form; *found false (and the host, or the text) when the
// origin's host has none.
QString AsciiRegistrableDomain(const QString& origin, bool* found) {
    *found = false;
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
    *found = domain != nullptr;
    // An address, localhost, a bare suffix: the host itself.
    return QString::fromUtf8(domain != nullptr ? domain : ascii.constData());
}
}  // namespace

QString RegistrableDomain(const QString& origin, bool* lookAlike) {
    if (lookAlike != nullptr) *lookAlike = false;
    bool found = false;
    const QString domain = AsciiRegistrableDomain(origin, &found);
    return domain == origin ? domain : DisplayHost(domain, lookAlike);
}

bool HasRegistrableDomain(const QString& origin) {
    bool found = false;
    AsciiRegistrableDomain(origin, &found);
    return found;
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
