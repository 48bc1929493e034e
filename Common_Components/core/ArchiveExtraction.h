// Unpacking of 7z archives with the system's 7z tool, for the firmware
// files the host sends compressed and the web site's archive.
#pragma once
#include <string>
#include "platform/AnsiString.h"

// The system's 7z tool.
extern const char kArchiveTool[];

// Unpacks archive into directory (full board paths, existing files
// overwritten) with the tool; with entry given, only that entry. Refused
// without running anything when the tool is missing; refused before
// unpacking when an entry of the archive names an absolute path or a
// parent folder, or is anything but a plain file or folder (a symbolic
// link, a device, a pipe). True when the tool ended with exit status 0.
bool ExtractArchive(const AnsiString& archive, const AnsiString& directory, const AnsiString& entry = AnsiString(),
                    const char* tool = kArchiveTool);

// True when every entry that the tool lists for archive stays inside the
// folder it is unpacked into and is a plain file or folder; false also when
// the archive cannot be listed.
bool ArchiveEntriesStayInside(const AnsiString& archive, const char* tool = kArchiveTool);
// The same for the tool's technical listing ("l -slt") of archive: the
// entries follow the dashed separator line, one "Path = " line each.
bool ArchiveListingStaysInside(const std::string& listing, const AnsiString& archive);
