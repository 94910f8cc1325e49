/*
 * Compares successive readings to decide when memory is worth returning; given_back() must follow
 * each return to open a new round.
 */
#include "app/memory/quiet_watch.hpp"

#include <algorithm>

namespace qm {

QuietWatch::Verdict QuietWatch::check(Reading reading, Clock::time_point now) {
    if (reading.changes != seen_changes_) {
        seen_changes_ = reading.changes;
        last_change_ = now;
        changed_ = true;
    }
    if (!changed_) return Verdict::idle;
    peak_ = std::max(peak_, reading.open);
    if (returned_ && now - last_return_ < rules_.min_gap) return Verdict::wait;
    const bool quiet = now - last_change_ >= rules_.quiet_for;
    const std::size_t fall = peak_ - std::min(peak_, reading.open);
    // From a peak of 2000, 900 open is enough (1100 gone); from 600, 200 open is not, as 400 is
    // under 512.
    const bool fell = fall >= rules_.min_fall && fall >= peak_ / 2;
    return quiet || fell ? Verdict::give_back : Verdict::wait;
}

void QuietWatch::given_back(Reading reading, Clock::time_point now) {
    seen_changes_ = reading.changes;
    changed_ = false;
    returned_ = true;
    last_return_ = now;
    peak_ = reading.open;
}

}  // namespace qm
