// The monitoring and control API socket.
#pragma once

void *api_server_thread(void *slot);
