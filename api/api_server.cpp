// The API server. Not built yet: the thread ends at once.
#include "api/api_server.h"

void *api_server_thread(void *) { return nullptr; }
