// PageDataBudget: the bytes held for pages against one limit, and which pages make room.
#include "PageDataBudget.h"

#include <algorithm>
#include <utility>

const PageDataBudget::Entry* PageDataBudget::Find(Page page) const {
    auto it = m_pages.find(page);
    return it == m_pages.end() ? nullptr : &it->second;
}

size_t PageDataBudget::Incoming(Page page) const {
    const Entry* held = Find(page);
    return held == nullptr ? 0 : held->incoming;
}

size_t PageDataBudget::Outgoing(Page page) const {
    const Entry* held = Find(page);
    return held == nullptr ? 0 : held->outgoing;
}

void PageDataBudget::SetIncoming(Page page, size_t bytes) {
    // A zero for a page never counted adds no entry to the map.
    if (bytes == 0 && Find(page) == nullptr) return;
    Entry& held = m_pages[page];
    // The old incoming count is swapped for the new one. Example: 300 held, now 500, so the total
    // rises by 200.
    m_total = m_total - held.incoming + bytes;
    held.incoming = bytes;
}

void PageDataBudget::AddOutgoing(Page page, size_t bytes) {
    m_pages[page].outgoing += bytes;
    m_total += bytes;
}

void PageDataBudget::TakeOutgoing(Page page, size_t bytes) {
    auto it = m_pages.find(page);
    if (it == m_pages.end()) return;
    // Clamped to what is queued, so neither outgoing nor m_total drops below zero.
    bytes = std::min(bytes, it->second.outgoing);
    it->second.outgoing -= bytes;
    m_total -= bytes;
}

void PageDataBudget::MarkClosing(Page page) { m_pages[page].closing = true; }

void PageDataBudget::Release(Page page) {
    // operator[] makes an entry for an unknown page, so it stays as a closing entry until Forget
    // erases it.
    Entry& held = m_pages[page];
    m_total -= held.incoming + held.outgoing;
    held = Entry{0, 0, true};
}

void PageDataBudget::Forget(Page page) {
    auto it = m_pages.find(page);
    if (it == m_pages.end()) return;
    m_total -= it->second.incoming + it->second.outgoing;
    m_pages.erase(it);
}

void PageDataBudget::Clear() {
    m_pages.clear();
    m_total = 0;
}

PageDataBudget::Room PageDataBudget::MakeRoom(Page page, size_t bytes) const {
    Room room;
    // Written as m_total <= m_limit - bytes, so the sum cannot overflow; bytes over the limit
    // never fit.
    if (bytes <= m_limit && m_total <= m_limit - bytes) return room;
    const size_t mine = Held(page) + bytes;
    std::vector<std::pair<size_t, Page>> larger;
    for (const auto& [other, held] : m_pages) {
        const size_t size = held.incoming + held.outgoing;
        // Only pages holding strictly more than this page would hold after the bytes are named; a
        // tie is left alone.
        if (other != page && !held.closing && size > mine) larger.emplace_back(size, other);
    }
    std::sort(larger.begin(), larger.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    size_t total = m_total;
    // Pages are closed largest first until the rest fits. Example: limit 100, total 95, page holds
    // 10 and asks for 20, others hold 40 and 35: closing 40 leaves 55 <= 80, so one page is named.
    for (const auto& [size, other] : larger) {
        room.close.push_back(other);
        total -= size;
        if (bytes <= m_limit && total <= m_limit - bytes) return room;
    }
    // Here close lists every larger page and still falls short.
    room.fits = false;
    return room;
}
