#pragma once

#include "base/net.hpp"

#include <boost/version.hpp>

#include <cstddef>
#include <cstdint>

// What follows reaches into the private members of one Asio version's epoll
// reactor: another version must be read before it is let in.
static_assert(BOOST_VERSION == 108100, "FreeDescriptorStates reaches into Boost 1.81's epoll reactor: "
                                       "check asio/detail/epoll_reactor.hpp of this Boost and update the version here");

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define QM_REACTOR_FREE_LIST 1
#else
#define QM_REACTOR_FREE_LIST 0
#endif

namespace qm {

// Asio's epoll reactor keeps a block of state for each descriptor it has
// registered, and when the descriptor closes it keeps the block on a free
// list for the next one: that list is freed only with the io_context. After
// a spike of connections the list holds a block for every socket that was
// open at the peak, spread over the whole heap that the spike grew, and
// those blocks keep almost every page of it resident.
//
// The blocks taken off the list here, to be freed. Once its descriptor has
// closed, epoll names a block no more (a descriptor that another process
// may share, Asio takes out of the epoll set before it closes it), but one
// that became ready just before may still be named by a completion queued
// in the io_context. So they are freed by a handler posted after the take:
// it runs behind every completion queued by then.
class FreeDescriptorStates {
public:
    // Whether this build of Asio lets the list be taken; otherwise take() takes none.
    static constexpr bool supported();

    // Takes the free list of `context`'s reactor: none when the context has
    // no reactor yet. On the context's own thread, from a handler.
    static FreeDescriptorStates take(asio::io_context& context);
    // Blocks on the free list of `context`'s reactor now.
    static std::size_t count(asio::io_context& context);

    FreeDescriptorStates() = default;
    FreeDescriptorStates(FreeDescriptorStates&& other) noexcept;
    FreeDescriptorStates& operator=(FreeDescriptorStates&&) = delete;
    FreeDescriptorStates(const FreeDescriptorStates&) = delete;
    ~FreeDescriptorStates() { free(); }

    std::size_t size() const { return size_; }
    // Frees `at_most` of them now, all by default.
    void free(std::size_t at_most = SIZE_MAX);

private:
    void* first_ = nullptr;
    std::size_t size_ = 0;
};

constexpr bool FreeDescriptorStates::supported() { return QM_REACTOR_FREE_LIST != 0; }

}  // namespace qm
