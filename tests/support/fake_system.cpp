/*
 * Runs the program against memory: the services look files up in a map, collect the console text
 * and record each lookup, load and save for the test to check afterwards. They all work on the one
 * fake_system through `this`, so it must stay in place while they are in use.
 */
#include "fake_system.h"

#include "io/files.h"

namespace vul {

run_services fake_system::services()
{
    run_services s;
    s.print = [this](std::string_view text) { console += text; };
    s.environment = [this](const char* name) -> std::optional<std::string> {
        looked_up.emplace_back(name);
        return std::string(name) == "VUL" ? vul_root : std::nullopt;
    };
    s.load = [this](const std::string& path) -> outcome<file_image> {
        loaded.push_back(path);
        const auto found = files.find(path);
        if (found == files.end()) {
            if (look_up_missing_files_on_disk) {
                return load_file(path);
            }
            return failure{"Can't open file " + path + "\n", STATUS_CANT_OPEN};
        }
        return make_image(path, found->second);
    };
    // A backup made in memory comes from no file: its origin is empty.
    s.load_backup = [load = s.load](const std::string& path) -> outcome<loaded_backup> {
        // Going through `load` puts the backup's path in `loaded`, in order with the other files;
        // the lambda holds a copy because `s` is a local of services().
        outcome<file_image> image = load(path);
        if (!image) {
            return image.error();
        }
        return loaded_backup{std::move(image.value()), {}};
    };
    s.save = [this](const backup_origin&, const file_image& backup) -> checked {
        // Counted before the failure check, so a refused save counts too; its bytes go to
        // `refused` and `saved` stays untouched.
        ++save_calls;
        if (save_fails) {
            refused.assign(backup.bytes().begin(), backup.bytes().end());
            return *save_fails;
        }
        saved[backup.path].assign(backup.bytes().begin(), backup.bytes().end());
        return ok();
    };
    return s;
}

int fake_system::run_with(std::vector<std::string> args)
{
    args.insert(args.begin(), "vullink");
    return run(args, services());
}

}  // namespace vul
