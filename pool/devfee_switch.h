// The developer-fee share counters and the switch of current_work between the
// user's session and the developer-fee session.
//
// Lock order wherever more than one is held: devfee_switch_lock, then
// current_work_lock, then a session's work_lock. devfee_active is written
// only while current_work_lock is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

struct stratum_session;

// Shares counted for each session: for the user's, the pool's answers
// (XELIS: shares sent); for the fee session, shares sent, so that a fee
// period ends whatever the fee pool answers.
extern std::atomic<uint64_t> user_share_count;
extern std::atomic<uint64_t> devfee_share_count;

// Fee share of all counted answers, and the user answers needed before the
// first switch.
constexpr double devfee_threshold = 0.015;
constexpr uint64_t devfee_min_user_shares = 50;

// A fee period in which no fee share goes out (the fee pool's difficulty is
// out of reach) ends after this many times the user's mean time per accepted
// share, and never before the floor: what one fee share should take at the
// user's own pace, so that such periods keep one length however long the
// user mined in between. A period ended so, or by the loss of the fee
// connection, bars the next until the user has mined for the time that
// period makes up at the threshold.
constexpr double devfee_period_factor = 10.0;
constexpr std::chrono::seconds devfee_period_floor{10};

// Serialises the switch decisions of the threads that run them.
extern std::mutex devfee_switch_lock;

// Adds one counted share to the session it belongs to: devfee_ctx's count for
// the fee session, the user's for any other. The caller runs
// devfee_switch_check after it.
void devfee_count_share(const stratum_session &session);

// Decides, after a share event, whether the miners work for the user or for
// the fee session, and switches current_work when that changes.
void devfee_switch_check();

// Ends a fee period that has outlasted its time. Called often (the session
// loops call it while they wait for data); says nothing unless it ends one.
void devfee_period_check();

// The clock fee periods are timed by: the steady clock, or for tests their
// own (null: back to the steady clock). Forgets the times taken so far.
void devfee_set_clock(std::chrono::steady_clock::time_point (*now)());

// For the fee thread, after the fee connection was closed (dropped, timed
// out, or moved by the pool): while the fee is active, mining goes back to
// the user's session at once and the period ends as one that ran out of
// time. Does nothing when the user's session is active.
void devfee_session_lost();
