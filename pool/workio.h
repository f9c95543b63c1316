// The work I/O thread: submits shares and fetches HTTP work for the miners.
#pragma once

void *workio_thread(void *slot);
