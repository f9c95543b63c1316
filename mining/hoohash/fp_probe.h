// A multiply-add computed in the HooHash translation units, for the test that
// shows the compiler does not fuse it there.
#pragma once

double hoohash_probe_mul_add(double a, double b, double c);
