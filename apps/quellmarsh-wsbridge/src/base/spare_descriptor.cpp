#include "base/spare_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace qm {

namespace {

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

SpareDescriptor::SpareDescriptor() : source_(open_null()) { take_back(); }

SpareDescriptor::~SpareDescriptor() {
    release();
    if (source_ >= 0) ::close(source_);
}

bool SpareDescriptor::release() {
    if (spare_ < 0) return false;
    ::close(spare_);
    spare_ = -1;
    return true;
}

bool SpareDescriptor::take_back() {
    if (spare_ < 0) spare_ = open_null();
    return spare_ >= 0;
}

void SpareDescriptor::take_back_in_place_of(int descriptor) {
    // dup3 closes the old file and fills its number in one step.
    if (spare_ < 0 && source_ >= 0 && ::dup3(source_, descriptor, O_CLOEXEC) == descriptor) {
        spare_ = descriptor;
        return;
    }
    ::close(descriptor);
    take_back();
}

}  // namespace qm
