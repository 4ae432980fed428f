// SPDX-License-Identifier: MIT
// SARC, read into the file table's shape and written from an archive tree.
// Used through ReadArchive and WriteArchive; not installed.
#ifndef ARCHIVE_SARC_H_
#define ARCHIVE_SARC_H_

#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_build.h"
#include "tree/image_reader.h"

/// Reads the SARC in |bytes| (its magic word checked by the caller).
bool ReadSarc(ImageReader& bytes, Archive* archive, std::string* error);

/// Lays |root|'s files out as a SARC (see WriteArchive).
bool WriteSarc(const ArchiveItem& root, const ArchiveSettings& settings,
               std::vector<uint8_t>* out, std::string* error);

#endif  // ARCHIVE_SARC_H_
