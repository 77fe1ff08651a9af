// Calculator users move these files with TI link software, so the shipped
// kernel and backups, and a backup after vullink has linked into it, must
// read as TI-92 files with the file library that Linux link software uses
// (pkg-config tifiles2). A real backup that such software received from a
// calculator is read the same way where the shared data folder is at hand.
// Only the library's public interface is used here.
#include <gtest/gtest.h>

#include <glib.h>
// The library's headers are C99, whose `restrict` C++ compilers spell __restrict.
#define restrict __restrict
#include <tifiles.h>
#undef restrict

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "builder.h"
#include "test_files.h"

namespace vul {
namespace {

using bytes = std::vector<std::uint8_t>;

const std::string SAMPLE = std::string(VULLINK_SOURCE_DIR) + "/sample";

// The TI-92 header: variable data from offset 0x52 in a backup, and from 86
// (the variable's own length word) in a program file, up to the two-byte
// file checksum at the end.
constexpr std::size_t BACKUP_DATA = 0x52;
constexpr std::size_t VARIABLE_DATA = 86;

class TiFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tifiles_library_init(); }
    static void TearDownTestSuite() { tifiles_library_exit(); }

    void SetUp() override
    {
        warnings_.clear();
        handler_ = g_log_set_handler("tifiles", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                     &TiFiles::record, &warnings_);
    }
    void TearDown() override { g_log_remove_handler("tifiles", handler_); }

    static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer warnings)
    {
        static_cast<std::vector<std::string>*>(warnings)->push_back(message);
    }

    static std::string error_text(int error)
    {
        char* message = nullptr;
        tifiles_error_get(error, &message);
        const std::string text = message != nullptr ? message : "error " + std::to_string(error);
        tifiles_error_free(message);
        return text;
    }

    std::vector<std::string> warnings_;
    guint handler_ = 0;
};

struct backup_case {
    std::string path;
    std::string rom_version;
};

// Both sample backups, and a backup that TI link software received from a
// real calculator when the shared data folder stands beside the project.
std::vector<backup_case> backups()
{
    std::vector<backup_case> cases = {{SAMPLE + "/backup-1.12.92b", "1.12"}, {SAMPLE + "/backup-2.1.92b", "2.1"}};
    const std::string real = std::string(VULLINK_SOURCE_DIR) + "/../shared/data/ti92-rom1.11.92b";
    if (std::filesystem::exists(real)) {
        cases.push_back({real, "1.11"});
    }
    return cases;
}

TEST_F(TiFiles, TheSampleKernelIsATi92AssemblyProgram)
{
    const std::string path = SAMPLE + "/asm/kernel/vul.92p";
    const bytes file = test_dir::read(path);
    ASSERT_GT(file.size(), VARIABLE_DATA + 2);

    EXPECT_EQ(tifiles_file_get_model(path.c_str()), CALC_TI92);
    EXPECT_EQ(tifiles_file_get_class(path.c_str()), TIFILE_SINGLE);
    FileContent* content = tifiles_content_create_regular(CALC_TI92);
    ASSERT_NE(content, nullptr);
    const int error = tifiles_file_read_regular(path.c_str(), content);
    ASSERT_EQ(error, 0) << error_text(error);
    EXPECT_EQ(content->model, CALC_TI92);
    EXPECT_STREQ(content->default_folder, "main");
    ASSERT_EQ(content->num_entries, 1u);
    const VarEntry* entry = content->entries[0];
    EXPECT_STREQ(entry->folder, "main");
    EXPECT_STREQ(entry->name, "vul");
    // On the TI-92 an assembly program is a program variable whose data
    // closes with the tag 0xF3 ahead of the file checksum.
    EXPECT_STREQ(tifiles_vartype2string(CALC_TI92, entry->type), "PRGM");
    EXPECT_STREQ(tifiles_vartype2fext(CALC_TI92, entry->type), "92p");
    EXPECT_EQ(entry->data[entry->size - 1], 0xF3);
    ASSERT_EQ(entry->size, file.size() - VARIABLE_DATA - 2);
    EXPECT_EQ(bytes(entry->data, entry->data + entry->size), bytes(file.begin() + VARIABLE_DATA, file.end() - 2));
    EXPECT_EQ(content->checksum, content->stored_checksum);
    EXPECT_EQ(content->checksum, build::ti_file_checksum(file, VARIABLE_DATA));
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
    tifiles_content_delete_regular(content);
}

TEST_F(TiFiles, TheSampleBackupsAreTi92Backups)
{
    for (const backup_case& c : backups()) {
        SCOPED_TRACE(c.path);
        warnings_.clear();
        const std::string& path = c.path;
        const bytes file = test_dir::read(path);
        ASSERT_GT(file.size(), BACKUP_DATA + 2);

        EXPECT_EQ(tifiles_file_get_model(path.c_str()), CALC_TI92);
        EXPECT_EQ(tifiles_file_get_class(path.c_str()), TIFILE_BACKUP);
        BackupContent* content = tifiles_content_create_backup(CALC_TI92);
        ASSERT_NE(content, nullptr);
        const int error = tifiles_file_read_backup(path.c_str(), content);
        ASSERT_EQ(error, 0) << error_text(error);
        EXPECT_EQ(content->model, CALC_TI92);
        EXPECT_STREQ(content->rom_version, c.rom_version.c_str());
        EXPECT_EQ(content->type, 0x1D) << "backup";
        ASSERT_EQ(content->data_length, file.size() - BACKUP_DATA - 2);
        EXPECT_EQ(bytes(content->data_part, content->data_part + content->data_length),
                  bytes(file.begin() + BACKUP_DATA, file.end() - 2));
        EXPECT_EQ(content->checksum, content->stored_checksum);
        EXPECT_EQ(content->checksum, build::ti_file_checksum(file, BACKUP_DATA));
        EXPECT_TRUE(warnings_.empty()) << warnings_.front();
        tifiles_content_delete_backup(content);
    }
}

// vullink closes the backup with its own trailer, a big-endian sum of every
// byte before it, where TI link software keeps a little-endian sum of the
// data part. The library still reads the whole linked backup, data and all,
// and only warns that the checksum does not match; the test expects that
// warning rather than hiding it.
TEST_F(TiFiles, ABackupLinkedByVullinkReadsWithAChecksumWarning)
{
    for (const backup_case& c : backups()) {
        SCOPED_TRACE(c.path);
        warnings_.clear();
        test_dir dir;
        const bytes original = test_dir::read(c.path);
        const std::string path = dir.write("linked.92b", original);
        const std::string command = "VUL='" + SAMPLE + "' '" + VULLINK_PROGRAM + "' '" + path + "' > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const bytes file = test_dir::read(path);
        ASSERT_EQ(file.size(), original.size());
        ASSERT_NE(file, original) << "the kernel was linked in";

        BackupContent* content = tifiles_content_create_backup(CALC_TI92);
        ASSERT_NE(content, nullptr);
        const int error = tifiles_file_read_backup(path.c_str(), content);
        ASSERT_EQ(error, 0) << error_text(error);
        EXPECT_STREQ(content->rom_version, c.rom_version.c_str());
        EXPECT_EQ(content->type, 0x1D);
        ASSERT_EQ(content->data_length, file.size() - BACKUP_DATA - 2);
        EXPECT_EQ(bytes(content->data_part, content->data_part + content->data_length),
                  bytes(file.begin() + BACKUP_DATA, file.end() - 2));

        std::uint32_t whole = 0;
        for (std::size_t i = 0; i + 2 < file.size(); ++i) {
            whole += file[i];
        }
        const std::uint16_t trailer = static_cast<std::uint16_t>(file[file.size() - 2] << 8 | file[file.size() - 1]);
        EXPECT_EQ(trailer, static_cast<std::uint16_t>(whole)) << "vullink's own trailer";
        EXPECT_EQ(content->stored_checksum, static_cast<std::uint16_t>(trailer >> 8 | trailer << 8))
            << "the library reads the trailer little-endian";
        EXPECT_EQ(content->checksum, build::ti_file_checksum(file, BACKUP_DATA))
            << "the library's own sum of the data part";
        EXPECT_NE(content->checksum, content->stored_checksum);
        ASSERT_EQ(warnings_.size(), 1u);
        EXPECT_NE(warnings_[0].find("Checksum mismatch"), std::string::npos) << warnings_[0];
        tifiles_content_delete_backup(content);
    }
}

}  // namespace
}  // namespace vul
