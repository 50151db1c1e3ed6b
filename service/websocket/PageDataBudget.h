// PageDataBudget: the bytes held for pages against one limit, and which pages make room.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

// Counts, for each page, the bytes of its unfinished incoming message and of the texts queued for
// it, against one limit for all pages together. When more bytes for a page would pass the limit,
// MakeRoom names the pages to close, the one holding the most first, each holding more than the
// page the bytes are for would; pages already closing are never named. Closes nothing itself: the
// caller closes what it names and gives their bytes back (Release). Holds no page itself: a Page
// only names one. One owner, one thread (the server thread); not thread-safe.
class PageDataBudget {
public:
    using Page = void*;

    explicit PageDataBudget(size_t limit) : m_limit(limit) {}

    // The page's unfinished message now holds bytes (0: none, the message ended or was dropped).
    void SetIncoming(Page page, size_t bytes);
    // Texts of bytes were queued for the page / were written (or dropped) from its queue.
    void AddOutgoing(Page page, size_t bytes);
    void TakeOutgoing(Page page, size_t bytes);
    // The page is closing: it keeps what it holds but is never named to make room.
    void MarkClosing(Page page);
    // Gives back everything the page holds and marks it closing.
    void Release(Page page);
    // The page is gone: given back and forgotten.
    void Forget(Page page);
    // Everything forgotten (the server stopped).
    void Clear();

    size_t Incoming(Page page) const;
    size_t Outgoing(Page page) const;
    size_t Held(Page page) const { return Incoming(page) + Outgoing(page); }
    size_t Total() const { return m_total; }

    // What giving bytes more to page takes: the pages to close, largest first (empty when the
    // bytes fit as things are); fits is false when closing every page holding more than page
    // would is not enough: then page itself holds the most and the caller closes it too.
    struct Room {
        std::vector<Page> close;
        bool fits = true;
    };
    Room MakeRoom(Page page, size_t bytes) const;

private:
    struct Entry {
        size_t incoming = 0;
        size_t outgoing = 0;
        bool closing = false;
    };
    const Entry* Find(Page page) const;

    size_t m_limit;
    size_t m_total = 0;
    std::unordered_map<Page, Entry> m_pages;
};
