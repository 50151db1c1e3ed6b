// ConsentQueue: turns among sites, limits per site, and sites turned away.
#include "ConsentQueue.h"

#include "RegistrableDomain.h"

#include <algorithm>

namespace inkwise {

namespace {
// Records kept before the ones that remember nothing are dropped.
constexpr size_t kRecordsBeforePruning = 256;
}  // namespace

ConsentQueue::ConsentQueue(Limits limits) : m_limits(limits) {}

size_t ConsentQueue::CountOf(const std::string& site) const {
    auto waiting = m_waiting.find(site);
    size_t count = waiting == m_waiting.end() ? 0 : waiting->second.size();
    if (m_shown && m_siteOf.at(*m_shown) == site) ++count;
    return count;
}

ConsentQueue::AddResult ConsentQueue::Add(const std::string& origin, Clock::time_point now) {
    AddResult result;
    if (Contains(origin)) {
        result.added = Added::kJoined;
        return result;
    }
    const std::string site = RegistrableDomainOf(origin);
    Prune(now);
    auto record = m_records.find(site);
    if (record != m_records.end() && now < record->second.heldUntil) {
        result.added = Added::kHeldBack;
        return result;
    }
    const size_t count = CountOf(site);
    if (count >= m_limits.perSite) {
        result.added = Added::kTooMany;
        return result;
    }
    if (size() >= m_limits.total) {
        // A site already queued waits for its turn; a new one takes the place of the newest
        // question of the site with the most waiting.
        auto most = m_waiting.end();
        for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
            if (most == m_waiting.end() || it->second.size() > most->second.size()) most = it;
        if (count > 0 || most == m_waiting.end() || CountOf(most->first) < 2) {
            result.added = Added::kTooMany;
            return result;
        }
        result.displaced = most->second.back();
        RemoveWaiting(result.displaced, most->first);
        m_siteOf.erase(result.displaced);
    }
    m_siteOf.emplace(origin, site);
    std::deque<std::string>& waiting = m_waiting[site];
    if (waiting.empty()) m_turns.push_back(site);
    waiting.push_back(origin);
    return result;
}

std::optional<std::string> ConsentQueue::ShowNext() {
    if (m_shown || m_turns.empty()) return m_shown;
    // The site shown last goes after every other site that waits.
    auto turn = std::find_if(m_turns.begin(), m_turns.end(), [&](const std::string& s) { return s != m_lastSite; });
    if (turn == m_turns.end()) turn = m_turns.begin();
    const std::string site = *turn;
    m_turns.erase(turn);
    std::deque<std::string>& waiting = m_waiting[site];
    m_shown = waiting.front();
    m_lastSite = site;
    waiting.pop_front();
    if (waiting.empty()) {
        m_waiting.erase(site);
    } else {
        m_turns.push_back(site);
    }
    return m_shown;
}

void ConsentQueue::RemoveWaiting(const std::string& origin, const std::string& site) {
    auto waiting = m_waiting.find(site);
    if (waiting == m_waiting.end()) return;
    auto& origins = waiting->second;
    origins.erase(std::remove(origins.begin(), origins.end(), origin), origins.end());
    if (origins.empty()) {
        m_waiting.erase(waiting);
        m_turns.erase(std::remove(m_turns.begin(), m_turns.end(), site), m_turns.end());
    }
}

void ConsentQueue::EndSite(const std::string& site, ConsentAnswer answer,
                           std::vector<std::pair<std::string, ConsentAnswer>>* ended) {
    auto waiting = m_waiting.find(site);
    if (waiting == m_waiting.end()) return;
    for (const std::string& origin : waiting->second) {
        ended->emplace_back(origin, answer);
        m_siteOf.erase(origin);
    }
    m_waiting.erase(waiting);
    m_turns.erase(std::remove(m_turns.begin(), m_turns.end(), site), m_turns.end());
}

std::vector<std::pair<std::string, ConsentAnswer>> ConsentQueue::Finish(const std::string& origin, ConsentAnswer answer,
                                                                        Clock::time_point now) {
    std::vector<std::pair<std::string, ConsentAnswer>> ended;
    auto found = m_siteOf.find(origin);
    if (found == m_siteOf.end()) return ended;
    const std::string site = found->second;
    m_siteOf.erase(found);
    if (m_shown == origin) {
        m_shown.reset();
    } else {
        RemoveWaiting(origin, site);
    }
    switch (answer) {
        case ConsentAnswer::kAllowOnce:
        case ConsentAnswer::kAlwaysAllow:
            m_records.erase(site);
            break;
        case ConsentAnswer::kDeny:
        case ConsentAnswer::kNotNow: {
            Record& record = m_records[site];
            if (++record.turnedAway >= m_limits.turnsAway) {
                record.turnedAway = 0;
                record.heldUntil = now + m_limits.holdBack;
                EndSite(site, ConsentAnswer::kHeldBack, &ended);
            }
            break;
        }
        case ConsentAnswer::kDenySite:
            EndSite(site, ConsentAnswer::kDenySite, &ended);
            break;
        case ConsentAnswer::kNoAnswer:
        case ConsentAnswer::kTooMany:
        case ConsentAnswer::kHeldBack:
            break;
    }
    return ended;
}

void ConsentQueue::Prune(Clock::time_point now) {
    if (m_records.size() < kRecordsBeforePruning) return;
    // Records whose hold is over and that count no refusal go first; past four times as many, every
    // record not holding a site back goes (a count of one or two refusals is forgotten). Records are
    // made only by a person's answers, so they stay few; this bounds them whatever comes.
    const bool crowded = m_records.size() >= 4 * kRecordsBeforePruning;
    for (auto it = m_records.begin(); it != m_records.end();) {
        if (now >= it->second.heldUntil && (crowded || it->second.turnedAway == 0))
            it = m_records.erase(it);
        else
            ++it;
    }
}

}  // namespace inkwise
