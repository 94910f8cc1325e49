// The ways an attacker leans on the bridge. Each runs on a thread joined
// to a network namespace of the bench's own (loopback only), starts the
// bridge binary inside it, and fills its rows of the report.
#pragma once

#include "report.hpp"

#include <string>
#include <vector>

namespace hostile {

struct Setting {
    std::string binary;      // the bridge under test
    std::string netns_path;  // where it and every socket of the scenario live
    std::string log_dir;     // where each bridge's log is copied, or empty

    // A file in log_dir for the log of the scenario's bridge called `name`.
    std::string log_copy(const std::string& name) const { return log_dir.empty() ? "" : log_dir + "/" + name + ".log"; }
};

struct Scenario {
    const char* name;
    std::vector<std::string> measurements;
    void (*run)(const Setting&, Report&);
};

// Many connections against a low open-file limit: the log, the CPU and the
// metrics listener while the descriptors are gone, and how soon an honest
// client is served once they come back.
void descriptor_exhaustion(const Setting& setting, Report& report);
extern const std::vector<std::string> DESCRIPTOR_EXHAUSTION_ROWS;

// Datagrams to a relaying connection's UDP port from the right address but
// a wrong port, and from a wrong address.
void wrong_source_flood(const Setting& setting, Report& report);
extern const std::vector<std::string> WRONG_SOURCE_FLOOD_ROWS;

// Hellos whose host holds control characters, line feeds or a megabyte, and
// an Origin that is not UTF-8: what reaches the log.
void hostile_text(const Setting& setting, Report& report);
extern const std::vector<std::string> HOSTILE_TEXT_ROWS;

// A name server that never answers: lookups of clients that left, and many
// lookups of one name.
void dead_name_server(const Setting& setting, Report& report);
extern const std::vector<std::string> DEAD_NAME_SERVER_ROWS;

// Connections that never get in: PROXY headers that have only begun, held,
// and a flood of connections from one address past its limit.
void never_let_in(const Setting& setting, Report& report);
extern const std::vector<std::string> NEVER_LET_IN_ROWS;

// Ten relaying connections, each sending one binary message in 64-byte
// fragments towards 8 MB: how much of it the bridge holds.
void fragment_trickle(const Setting& setting, Report& report);
extern const std::vector<std::string> FRAGMENT_TRICKLE_ROWS;

// Sessions dropped without a close and resumed, against fresh sessions: the
// time from the TCP connect to the first relayed datagram, and the memory a
// detached session holds.
void session_resume(const Setting& setting, Report& report);
extern const std::vector<std::string> SESSION_RESUME_ROWS;

}  // namespace hostile
