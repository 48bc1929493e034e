/*
 * Splits a command line into words and cuts the folder off a program path.
 */
#include "platform/CommandWords.h"

std::vector<std::string> SplitWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        // Blanks at the end of the line leave start at its end, and no empty word is added.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string ProgramName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
