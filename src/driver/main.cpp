// vullink BACKUP: links the kernel under $VUL/asm/kernel for the backup's
// calculator and installs it into the backup.
#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    return vul::run(args, vul::system_services());
}
