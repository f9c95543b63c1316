// Loopback ports for servers a test does not open itself: the program's API
// started in a child process, a pool that comes up later on a port the
// program already knows, or a port where nothing may answer.
#pragma once

// A TCP port on 127.0.0.1 that stays this test program's own until it ends:
// nothing listens there until the test's server does, and no other socket of
// the network namespace can take it meanwhile. A server binding it must set
// SO_REUSEADDR (the program's API and the server fixtures do). -1 when no
// port can be had.
int free_loopback_port();
