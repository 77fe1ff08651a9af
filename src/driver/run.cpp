#include "driver/run.h"

#include <charconv>
#include <csignal>
#include <new>

#include "io/console.h"
#include "io/files.h"
#include "kernel/export_table.h"
#include "kernel/kernel_image.h"
#include "kernel/link_tables.h"
#include "target/rom_table.h"

namespace vul {

namespace {

// The installation root is looked up each time a path is formed, and an
// unset VUL reads as "(null)", so both paths are then relative ones.
std::string install_path(const run_services& services, std::string_view tail)
{
    const std::optional<std::string> root = services.environment("VUL");
    return (root ? *root : std::string("(null)")) + std::string(tail);
}

std::string summary(const target_info& target, const kernel_layout& layout)
{
    char start[16];
    const std::to_chars_result hex = std::to_chars(start, start + sizeof start, layout.kernel_start, 16);
    // The version text is the file's bytes: a damaged or crafted file's
    // control bytes must not reach the terminal as such.
    return "Backupversion:   " + visible_text(target.version_text) +
           "\nBoot section is: " + std::to_string(layout.boot_size) +
           "\t bytes\nKernel size:     " + std::to_string(layout.kernel_size) +
           "\t bytes\nKernel start at: " + std::string(start, hex.ptr) + "\n";
}

int fail(const run_services& services, const failure& f)
{
    services.print(f.message);
    return f.status;
}

}  // namespace

run_services system_services()
{
    run_services services;
#if defined(SIGPIPE)
    // Text the console can no longer take (`vullink my.92b | head -c 10`)
    // is no failure of the run: the backup's fate decides the status, so a
    // closed pipe must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    services.print = print_to_console;
    services.environment = environment_variable;
    services.load = load_file;
    services.load_backup = load_backup;
    services.save = save_backup;
    return services;
}

namespace {

int link_run(std::span<const std::string> args, const run_services& services)
{
    rom_slot_table slots{};
    services.print(BANNER);
    if (args.size() < 2 || args[1].empty()) {
        services.print(USAGE);
        return STATUS_SUCCESS;
    }

    // The backup and what its ROM version says about the calculator.
    // The backup comes with where it was read from, which its write-back
    // replaces and nothing else.
    outcome<loaded_backup> loaded = services.load_backup(args[1]);
    if (!loaded) {
        return fail(services, loaded.error());
    }
    file_image& backup = loaded.value().image;
    const backup_origin& origin = loaded.value().origin;
    const outcome<target_info> target = read_target_info(backup);
    if (!target) {
        return fail(services, target.error());
    }

    // The kernel and where it will sit in calculator RAM.
    outcome<file_image> kernel = services.load(install_path(services, "/asm/kernel/vul.92p"));
    if (!kernel) {
        return fail(services, kernel.error());
    }
    const outcome<kernel_layout> layout = read_kernel_layout(kernel.value(), target.value().ram_top);
    if (!layout) {
        return fail(services, layout.error());
    }
    services.print(summary(target.value(), layout.value()));

    // The ROM addresses of this calculator's ROM version.
    const outcome<file_image> rom_table = services.load(install_path(services, "/asm/kernel/romtbl.o"));
    if (!rom_table) {
        return fail(services, rom_table.error());
    }
    const checked filled =
        fill_rom_slot_table(rom_table.value(), target.value().rom_table_name, target.value().ram_top, slots);
    if (!filled) {
        return fail(services, filled.error());
    }

    // Link the kernel and put it into the backup image. All of it happens in
    // memory and every check is made here, so once the progress text shows
    // only the disk write is left.
    const checked linked = link_kernel(kernel.value(), layout.value(), target.value().version_code, slots);
    if (!linked) {
        return fail(services, linked.error());
    }
    const checked exported = fill_export_table(kernel.value(), slots);
    if (!exported) {
        return fail(services, exported.error());
    }
    const checked placed =
        place_payload(backup, target.value().ram_top, kernel_payload(kernel.value(), layout.value()));
    if (!placed) {
        return fail(services, placed.error());
    }

    services.print(WRITING_BACKUP);
    const checked written = write_backup(backup, [&](const file_image& image) { return services.save(origin, image); });
    if (!written) {
        return fail(services, written.error());
    }
    services.print(DONE);
    return STATUS_SUCCESS;
}

}  // namespace

int run(std::span<const std::string> args, const run_services& services)
{
    // Memory can run out anywhere in the run: reading a backup of hundreds
    // of MiB, forming a message. The write-back allocates nothing from the
    // moment it could leave the backup otherwise than it was (its rename,
    // its first write in place), so running out always means that the
    // backup stands as it was read, and the run says so with one line.
    try {
        return link_run(args, services);
    } catch (const std::bad_alloc&) {
        services.print(OUT_OF_MEMORY);
        return STATUS_OUT_OF_MEMORY;
    }
}

}  // namespace vul
