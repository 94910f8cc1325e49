/*
 * Defines the id under which asio finds a context's WorkerBuffers.
 */
#include "relay/worker_buffers.hpp"

namespace qm {

asio::execution_context::id WorkerBuffers::id;

}  // namespace qm
