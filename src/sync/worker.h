// The workers of a run and the object transfers they carry out: copies
// (single, through the parallel downloader, or multipart), deletions,
// permissions, links and content comparison.
#pragma once

#include <cstdint>
#include <string>

#include "object/storage.h"
#include "sync/state.h"

namespace velk::sync {

// Takes tasks until the queue is closed and empty.
void worker(Engine& e, TaskQueue& tasks, const object::StoragePtr& src,
            const object::StoragePtr& dst);

// Deletes one key (three attempts) or, in a dry run, says what it would do.
void deleteObj(Engine& e, const object::StoragePtr& store, const std::string& key, bool dry);

// Copies one object's data: multipart from 10 MiB on when the destination
// takes it, else one body (three attempts). A source that vanished during
// the copy is success with nothing copied: `vanished`, when given, says so.
Status copyData(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                const std::string& key, int64_t size, bool* vanished = nullptr);
Status doCopySingle(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                    const std::string& key, int64_t size, bool* vanished = nullptr);
Status doCopyMultiple(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                      const std::string& key, int64_t size, const object::MultipartUpload& mp);

// The part size of a multipart copy: the store's minimum (5 MiB when it
// gives none), raised when needed so that no more than maxCount parts are
// used (then a whole number of MiB).
int64_t PartSize(int64_t size, int64_t minPartSize, int64_t maxCount);

// Compares the object's bytes at both stores (three attempts); raises
// CheckedBytes when the comparison ran.
Result<bool> checkSum(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                      const std::string& key, int64_t size);
Result<bool> doCheckSum(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                        const std::string& key, int64_t size);

void copyPerms(Engine& e, const object::StoragePtr& dst, const object::Object& srcEntry);
Status copyLink(const object::StoragePtr& src, const object::StoragePtr& dst,
                const std::string& key);

// Removes the source directories whose objects were moved, deepest first;
// never the root. A directory still holding entries is only a warning.
void deleteDeferredDirs(Engine& e, const object::StoragePtr& src);

// "-rwxr-xr-x" for a mode of the platform's st_mode form.
std::string ModeString(uint32_t mode);

}  // namespace velk::sync
