#pragma once

namespace qm {

// A descriptor held back for a moment when the process has none left: once
// it is let go, the next descriptor the process makes takes its number.
// Taken back in place of that one as it closes, so that no other thread's
// new descriptor can slip in between; else as soon as one is free again.
class SpareDescriptor {
public:
    SpareDescriptor();
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // Closes it; false when it was not held.
    bool release();
    // Holds one again unless it does; false when none is to be had yet.
    bool take_back();
    // Closes `descriptor`, ours to close, and holds its number as the spare
    // in the same step; one that is held already is just closed.
    void take_back_in_place_of(int descriptor);
    bool held() const { return spare_ >= 0; }

private:
    int spare_ = -1;
    int source_ = -1;  // never lent: what the spare is copied from in place of another
};

}  // namespace qm
