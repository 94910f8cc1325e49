#include "app/memory/descriptor_blocks.hpp"

#include <utility>

namespace qm {

#if QM_REACTOR_FREE_LIST

namespace {

namespace detail = asio::detail;
using Reactor = detail::epoll_reactor;
using State = Reactor::descriptor_state;

// The reactor's pool and its lock are private members. An explicit
// instantiation may name private members, so each one's pointer-to-member
// is handed out through a friend function of a tag, defined by that
// instantiation. Any change to these members in Asio fails the build here.
template <auto Member, class Tag>
struct Expose {
    friend constexpr auto member_of(Tag) { return Member; }
};
struct PoolTag {
    friend constexpr auto member_of(PoolTag);
};
struct PoolLockTag {
    friend constexpr auto member_of(PoolLockTag);
};
struct FreeListTag {
    friend constexpr auto member_of(FreeListTag);
};
template struct Expose<&Reactor::registered_descriptors_, PoolTag>;
template struct Expose<&Reactor::registered_descriptors_mutex_, PoolLockTag>;
template struct Expose<&detail::object_pool<State>::free_list_, FreeListTag>;

using PoolLock = detail::conditionally_enabled_mutex::scoped_lock;

State*& free_list(Reactor& reactor) { return reactor.*member_of(PoolTag{}).*member_of(FreeListTag{}); }

Reactor* reactor_of(asio::io_context& context) {
    // A context that never had a socket has no reactor, and none is made here.
    if (!asio::has_service<Reactor>(context)) return nullptr;
    return &asio::use_service<Reactor>(context);
}

State*& next(State* state) { return detail::object_pool_access::next(state); }

}  // namespace

FreeDescriptorStates FreeDescriptorStates::take(asio::io_context& context) {
    FreeDescriptorStates taken;
    Reactor* reactor = reactor_of(context);
    if (reactor == nullptr) return taken;
    // Another thread may register a descriptor with this reactor meanwhile
    // (an accepting thread), taking a block from the same list.
    PoolLock lock(reactor->*member_of(PoolLockTag{}));
    State* first = std::exchange(free_list(*reactor), nullptr);
    taken.first_ = first;
    for (State* state = first; state != nullptr; state = next(state)) ++taken.size_;
    return taken;
}

std::size_t FreeDescriptorStates::count(asio::io_context& context) {
    Reactor* reactor = reactor_of(context);
    if (reactor == nullptr) return 0;
    PoolLock lock(reactor->*member_of(PoolLockTag{}));
    std::size_t n = 0;
    for (State* state = free_list(*reactor); state != nullptr; state = next(state)) ++n;
    return n;
}

void FreeDescriptorStates::free(std::size_t at_most) {
    auto* state = static_cast<State*>(first_);
    for (; state != nullptr && at_most > 0; --at_most, --size_) {
        State* following = next(state);
        detail::object_pool_access::destroy(state);
        state = following;
    }
    first_ = state;
}

#else

FreeDescriptorStates FreeDescriptorStates::take(asio::io_context&) { return {}; }
std::size_t FreeDescriptorStates::count(asio::io_context&) { return 0; }
void FreeDescriptorStates::free(std::size_t) {}

#endif

FreeDescriptorStates::FreeDescriptorStates(FreeDescriptorStates&& other) noexcept
    : first_(std::exchange(other.first_, nullptr)), size_(std::exchange(other.size_, 0)) {}

}  // namespace qm
