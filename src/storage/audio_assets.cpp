// Publishing audio assets (see audio_assets.h).
#include "storage/audio_assets.h"

#include "platform/paths.h"
#include "storage/audio_files.h"
#include "storage/audio_paths.h"
#include "storage/repository.h"

// Keeps WAV data as files in the audio folder with one audio_cache row per key, and reads such
// files back. Publishing checks the key, prepares the folder, writes the file where needed and
// then upserts the row, so a row is written only once its file is in place. One folder descriptor
// serves the look at the existing file, the staging write and the rename, so these steps act on
// the same folder. Errors come back as text, and an empty string means success.
std::string audio_folder_path(const Repository* repository) {
    if (repository == nullptr || repository->directory.empty()) return {};
    return path_join(repository->directory, "audio");
}

Stored_Audio_Read read_stored_audio(const Repository* repository, std::string_view relative_path, std::string* bytes) {
    bytes->clear();
    std::string resolved;
    // The resolved path is used only as a gate for absolute paths, ".." and a repository without a
    // directory. The read below walks the relative path again from the directory, component by
    // component, so that a link on the way is noticed.
    if (repository == nullptr || !resolve_audio_asset_path(repository, relative_path, &resolved))
        return Stored_Audio_Read::Unavailable;
    switch (read_file_beneath(repository->directory, relative_path, bytes)) {
        case File_Read_Result::Ok: return Stored_Audio_Read::Ok;
        case File_Read_Result::Missing:
        case File_Read_Result::Not_Regular: return Stored_Audio_Read::Unavailable;
        case File_Read_Result::Failed: break;
    }
    return Stored_Audio_Read::Failed;
}

std::string publish_audio_asset(Repository* repository, std::string_view key, std::string_view wav, int64_t now_ms,
                                std::string* relative_path) {
    relative_path->clear();
    std::string relative = audio_asset_relative_path(key);
    std::string resolved;
    // Only a well-formed key names a file inside the audio folder.
    Audio_Asset_Name parsed = parse_audio_asset_file_name(audio_asset_file_name(key));
    // A repository without a directory is turned away here too, because the resolver refuses it,
    // so the folder path below is not empty.
    if (repository == nullptr || !parsed.ok || parsed.staging || !resolve_audio_asset_path(repository, relative, &resolved))
        return "Audio storage is unavailable";

    std::string folder = audio_folder_path(repository);
    if (create_folder_with_parents(folder) != 0) {
        // Something else than a folder in its place is told apart from a failure to create it.
        if (file_status_nofollow(folder).kind != File_Kind::Missing) return "Invalid audio directory";
        return "Could not create audio directory";
    }
    // The folder check above follows links, so a link to a folder passes it; this open refuses
    // such a link.
    int folder_fd = open_folder_nofollow(folder);
    if (folder_fd < 0) return "Invalid audio directory";

    std::string name = audio_asset_file_name(key);
    File_Status existing = file_status_at(folder_fd, name);
    bool write = true;
    // A regular file of another size, such as a truncated one, skips this branch and is replaced
    // by the staging write.
    if (existing.kind == File_Kind::Regular && existing.size == int64_t(wav.size())) {
        // Same name and size means same content (the name is the digest); keep it when its row exists.
        Statement statement;
        std::string error = prepare(repository, "SELECT 1 FROM audio_cache WHERE cache_key=?;", &statement);
        if (error.empty() && !bind_text(statement.get(), 1, key)) error = database_error(repository);
        int rc = error.empty() ? sqlite3_step(statement.get()) : SQLITE_ERROR;
        if (error.empty() && rc != SQLITE_ROW && rc != SQLITE_DONE) error = database_error(repository);
        if (!error.empty()) {
            close_file(folder_fd);
            return error;
        }
        // A file without a row can be left by an earlier publish whose transaction was rolled
        // back. Its content is not relied on, so it is written again.
        write = rc != SQLITE_ROW;
    } else if (existing.kind != File_Kind::Missing && existing.kind != File_Kind::Regular) {
        close_file(folder_fd);
        return "Invalid audio file";
    }

    if (write) {
        Staged_Write_Result written = write_file_through_staging(folder_fd, name + ".part", name, wav);
        if (written == Staged_Write_Result::Clear_Failed) {
            close_file(folder_fd);
            return "Could not clear staged audio";
        }
        if (written != Staged_Write_Result::Ok) {
            close_file(folder_fd);
            return "Could not publish audio file";
        }
    }
    // From here on only the database is used, so the error returns below have no descriptor to
    // close.
    close_file(folder_fd);

    Statement statement;
    // Parameter 4 fills both times of a new row. On conflict, MAX keeps the later use time: with
    // 500 stored and a now_ms of 400, the row stays at 500.
    std::string error = prepare(repository,
                                "INSERT INTO audio_cache(cache_key,relative_path,byte_count,created_at,last_used_at)\n"
                                "VALUES(?1,?2,?3,?4,?4) ON CONFLICT(cache_key) DO UPDATE SET "
                                "relative_path=excluded.relative_path,\n"
                                "byte_count=excluded.byte_count,last_used_at=MAX(audio_cache.last_used_at,"
                                "excluded.last_used_at);",
                                &statement);
    if (!error.empty()) return error;
    if (!bind_text(statement.get(), 1, key) || !bind_text(statement.get(), 2, relative) ||
        sqlite3_bind_int64(statement.get(), 3, int64_t(wav.size())) != SQLITE_OK ||
        sqlite3_bind_int64(statement.get(), 4, now_ms) != SQLITE_OK ||
        sqlite3_step(statement.get()) != SQLITE_DONE)
        return database_error(repository);
    *relative_path = relative;
    // The output path is set only after the row is stored, so after an error it is still empty
    // from the clear at the top.
    return {};
}
