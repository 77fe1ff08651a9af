// vullink BACKUP: links the kernel under $VUL/asm/kernel for the backup's
// calculator and installs it into the backup.
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bytes/endings.h"
#include "driver/run.h"
#include "io/console.h"

// The program's own release, from project(VERSION), kept in the binary for
// `strings vullink` and any search of the file to find: the banner is the
// fixed text of the linker this one follows, and names an older version.
[[gnu::used]] constexpr char VERSION_TEXT[] = "vullink " VULLINK_VERSION;

namespace {

// Running out of memory reaches the run's handler as a std::bad_alloc, and
// throwing one takes memory as well. The C++ runtime sets aside a store of
// its own for that as the process starts, but a limit that leaves too little
// for the store leaves it empty, and the first allocation that fails then
// aborts the process with text on the error stream. So the program sets
// memory aside itself, before it allocates anything, and the first
// allocation that fails gives it back and throws: the throw always finds
// memory. Plenty for the exception and the unwinding that carries it.
constexpr std::size_t RESERVE_SIZE = std::size_t{64} << 10;

// The new-handler protocol takes a plain function, so the block it gives
// back is the one thing the program holds outside a frame.
void*& reserve_block()
{
    static void* block = nullptr;
    return block;
}

void give_back_reserve()
{
    std::free(std::exchange(reserve_block(), nullptr));
    std::set_new_handler(nullptr);
    throw std::bad_alloc();
}

// Holds the reserve for the life of the process's run.
struct memory_reserve {
    memory_reserve()
    {
        reserve_block() = std::malloc(RESERVE_SIZE);
        if (reserve_block() != nullptr) {
            std::set_new_handler(give_back_reserve);
        }
    }
    ~memory_reserve()
    {
        std::set_new_handler(nullptr);
        std::free(std::exchange(reserve_block(), nullptr));
    }
    memory_reserve(const memory_reserve&) = delete;
    memory_reserve& operator=(const memory_reserve&) = delete;

    bool held() const { return reserve_block() != nullptr; }
};

int out_of_memory()
{
    vul::print_to_console(vul::OUT_OF_MEMORY);
    return vul::STATUS_OUT_OF_MEMORY;
}

}  // namespace

#ifdef _WIN32
#include "io/wide_text.h"

namespace {

// Windows hands a program its command line in UTF-16; the narrow argv would
// come through the ANSI code page, which turns any name outside it into
// question marks. The arguments go on as UTF-8, as the paths of the whole
// program are.
int run_wide(int argc, wchar_t** argv)
{
    const memory_reserve reserve;
    if (!reserve.held()) {
        return out_of_memory();
    }
    // Forming the arguments is the first allocation, inside the handler as
    // all the others are.
    try {
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i) {
            args.push_back(vul::utf8_from_utf16(argv[i]));
        }
        return vul::run(args, vul::system_services());
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
}

}  // namespace

// A window that Explorer opened for this run alone stays until a key is
// pressed, so that what the run said, out of memory included, can be read.
// A console event that waited for the write-back ends the run here, once
// its last line is printed, with the status of an interrupted run.
int wmain(int argc, wchar_t** argv)
{
    const vul::console_events_handled handled;
    const int status = run_wide(argc, argv);
    if (vul::console_gate().waited()) {
        return static_cast<int>(vul::INTERRUPTED_STATUS);
    }
    vul::hold_a_console_of_its_own();
    return status;
}
#else
namespace {

int run_narrow(int argc, char** argv)
{
    const memory_reserve reserve;
    if (!reserve.held()) {
        return out_of_memory();
    }
    // Forming the arguments is the first allocation, inside the handler as
    // all the others are.
    try {
        const std::vector<std::string> args(argv, argv + argc);
        return vul::run(args, vul::system_services());
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
}

}  // namespace

// A signal that waited for the write-back ends the run here, once its last
// line is printed.
int main(int argc, char** argv)
{
    const int status = run_narrow(argc, argv);
    vul::end_by_a_held_signal();
    return status;
}
#endif
