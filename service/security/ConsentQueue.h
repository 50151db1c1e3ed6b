// ConsentQueue: which question about a site the person at the desktop sees next, fairly among sites.
#pragma once

#include "ConsentPrompt.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace inkwise {

// The rules of the consent questions, without windows, timers or threads. Questions are about
// origins and grouped by the origin's registrable domain (its "site", RegistrableDomainOf):
//   - one question is shown at a time; the others wait. Sites take turns: after a question of one
//     site the next shown is the oldest of the site that has waited longest, so one site's many
//     origins cannot keep another site's question back;
//   - a second question about an origin already asked joins it (kJoined: the same answer);
//   - a site has at most kPerSite questions (shown and waiting); a further origin of it is
//     refused at once (kTooMany). At most kTotal questions in all; a site with none yet always gets
//     its place, taking that of the newest waiting question of the site with the most (that one
//     ends kTooMany);
//   - kTurnsAway denials or "not now"s of a site in a row (no allow between them) refuse the site for
//     kHoldBack without asking (kHeldBack), as browsers do with a site whose prompts are dismissed;
//     its waiting questions end so too. Time-outs and withdrawn questions count neither way;
//   - "Deny" of the whole site (kDenySite) ends every waiting question of the site with it.
// One owner; not thread-safe (the tray keeps it on the GUI thread).
class ConsentQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        size_t perSite = 3;
        size_t total = 32;
        int turnsAway = 3;
        Clock::duration holdBack = std::chrono::minutes(10);
    };
    static constexpr size_t kPerSite = 3;
    static constexpr size_t kTotal = 32;

    enum class Added {
        kNew,       // queued; it shows in its turn
        kJoined,    // the origin was asked about already: that question's answer is this one's
        kTooMany,   // refused: the site has as many questions as it may
        kHeldBack,  // refused: the site was turned away kTurnsAway times in a row, not long ago
    };
    struct AddResult {
        Added added = Added::kNew;
        // An origin whose waiting question left to make room (it ends kTooMany); empty when none.
        std::string displaced;
    };

    explicit ConsentQueue(Limits limits);
    ConsentQueue() : ConsentQueue(Limits()) {}

    AddResult Add(const std::string& origin, Clock::time_point now);
    // The origin whose question is on screen: the one shown, or else the next in turn (from now on
    // shown). nullopt when no question waits.
    std::optional<std::string> ShowNext();
    // The origin shown, if any.
    const std::optional<std::string>& Shown() const { return m_shown; }
    // origin's question ends with answer (the person's, or kNoAnswer for a time-out or a withdrawn
    // question). Returns the other questions that end with it, each with its answer (kDenySite,
    // or kHeldBack when the site is now refused for a while). Nothing when origin is not queued.
    std::vector<std::pair<std::string, ConsentAnswer>> Finish(const std::string& origin, ConsentAnswer answer,
                                                              Clock::time_point now);
    bool Contains(const std::string& origin) const { return m_siteOf.count(origin) > 0; }
    // Questions queued, the shown one included.
    size_t size() const { return m_siteOf.size(); }

private:
    struct Record {
        int turnedAway = 0;  // denials and "not now"s in a row
        Clock::time_point heldUntil{};
    };

    size_t CountOf(const std::string& site) const;
    // Removes origin from its site's waiting questions (and the site from the turns when it has no
    // more); not the shown one.
    void RemoveWaiting(const std::string& origin, const std::string& site);
    // Ends every waiting question of site with answer, into ended.
    void EndSite(const std::string& site, ConsentAnswer answer,
                 std::vector<std::pair<std::string, ConsentAnswer>>* ended);
    // Forgets records with nothing to remember, once there are many.
    void Prune(Clock::time_point now);

    Limits m_limits;
    std::map<std::string, std::string> m_siteOf;               // every queued origin -> its site
    std::map<std::string, std::deque<std::string>> m_waiting;  // site -> its waiting origins, oldest first
    std::deque<std::string> m_turns;                           // sites with waiting questions, next first
    std::optional<std::string> m_shown;
    std::string m_lastSite;                   // the site of the question shown last
    std::map<std::string, Record> m_records;  // site -> how it was answered lately
};

}  // namespace inkwise
