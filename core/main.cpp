// Entry point: a thin driver that reads the options and the default
// configuration file, until the full start-up sequence lands.
#include <unistd.h>

#include "core/log.h"
#include "core/options.h"

int main(int argc, char **argv)
{
    opt_user.store("");
    opt_pass.store("");
    opt_api_bind.store("127.0.0.1");
    long processors = sysconf(_SC_NPROCESSORS_CONF);
    num_processors = processors < 2 ? 1 : int(processors);

    parse_command_line(argc, argv);
    if (!opt_benchmark && !opt_url.load())
        load_default_config(argv[0]);
    return 0;
}
