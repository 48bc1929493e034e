// The two 7z archives the program carries, packed at build time: the web
// site (one folder HTML: pages, images, reader drivers) and the language
// texts (MessagesLanguage.txt).
#pragma once

extern const unsigned char kWebSiteArchive[];
extern const unsigned kWebSiteArchiveSize;
extern const unsigned char kLanguageArchive[];
extern const unsigned kLanguageArchiveSize;
