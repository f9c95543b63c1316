// Entry point: a thin driver until the full start-up sequence lands.
#include "core/log.h"
#include "core/options.h"

int main(int, char **)
{
    return 0;
}
