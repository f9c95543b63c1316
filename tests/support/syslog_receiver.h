// A system log of the test's own: a unix datagram socket in a temp dir of
// its own, bound over /dev/log in a private mount namespace of this test
// process, so that the programs the test starts send their syslog entries
// here and the host's log never sees one. Where the host has no /dev/log,
// /dev is covered (in that namespace only) by an overlay whose writable layer
// lives in a private tmpfs, so the name can be made without touching the
// host's /dev. Every datagram is read as it comes (a full socket queue would
// stall the sender) and kept in order of arrival.
//
// A mount namespace can only be entered by a process with one thread: make
// the receiver before the test starts any thread (a program run included),
// and one per test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_mounts.h"
#include "support/temp_dir.h"

struct syslog_receiver {
    std::string error; // why the receiver could not be set up

    syslog_receiver();
    ~syslog_receiver();
    syslog_receiver(const syslog_receiver &) = delete;
    syslog_receiver &operator=(const syslog_receiver &) = delete;

    bool ready() const { return error.empty(); }
    // Every datagram received so far, as sent ("<priority>time ident: text").
    std::vector<std::string> datagrams() const;
    // True once a datagram holds `text`; bounded by `timeout`.
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout) const;
    // Forgets what was received (between two runs of a program).
    void clear();
    // From now on nothing is read, and the socket's queue is filled until it
    // takes no entry more: the program's next entry waits, as it does on a
    // system log that stopped reading. False when it could not be filled.
    bool stall();

private:
    void receive();

    temp_dir dir;
    private_mounts mounts;
    int fd = -1;
    std::atomic<bool> stopping{false};
    bool paused = false;        // guarded by lock: stall() asked the reader to stop
    bool reader_paused = false; // guarded by lock: and it has
    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::vector<std::string> received;
    std::thread reader;
};
