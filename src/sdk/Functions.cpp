/*
 * Independent helpers for text, logging, compression, identifiers and JSON. The log's mutex is the
 * only state they share, and getHostName is built on strreplace by way of hostNameForDisplay.
 */
#include "Functions.h"

#include <uuid/uuid.h>
#include <zlib.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

namespace utility
{
namespace conversions
{
std::string to_string (const utility::string_t& text)
{
    return utility::conversions::to_utf8string (text);
}

utility::string_t to_string_t (const char* text)
{
    if (text == nullptr)
        return utility::string_t();
    return utility::conversions::to_string_t (std::string (text));
}
} // namespace conversions
} // namespace utility

bool toBool (const std::string& value)
{
    return value == "true" || value == "1";
}

namespace
{
std::mutex& logMutex()
{
    static std::mutex m;
    return m;
}
} // namespace

void log_str (const std::string& text)
{
    std::lock_guard<std::mutex> lock (logMutex());
    std::cout << text << std::endl;
}

// Joins the whole line first and takes no lock itself, because the overload it calls locks a mutex
// that is not recursive.
void log_str (const std::string& text, int value)
{
    log_str (text + " " + std::to_string (value));
}

void log_str (const std::string& text, const std::string& value)
{
    log_str (text + " " + value);
}

std::string compressString (const std::string& text)
{
    const uLong n = static_cast<uLong> (std::strlen (text.c_str()));
    // compressBound gives the worst-case size, so the buffer is never too small for the result.
    std::vector<Bytef> buffer (compressBound (n));
    uLongf size = static_cast<uLongf> (buffer.size());
    if (compress (buffer.data(), &size, reinterpret_cast<const Bytef*> (text.data()), n) != Z_OK)
        return text;
    return std::string (reinterpret_cast<const char*> (buffer.data()), size);
}

std::string getSDKVersionStr()
{
    return "0.6.0";
}

int getSDKVersionInt()
{
    return 5000;
}

std::string newUUID()
{
    uuid_t id;
    uuid_generate_random (id);
    char text[37];
    uuid_unparse (id, text);
    return std::string (text);
}

std::string strreplace (std::string& text, const std::string& from, const std::string& to)
{
    // An empty from would be found at every position, and the loop would not end.
    if (from.empty())
        return text;
    std::string::size_type pos = 0;
    while ((pos = text.find (from, pos)) != std::string::npos)
    {
        text.replace (pos, from.size(), to);
        // Steps over the inserted text: replacing a by aa would otherwise find its own result
        // again and again.
        pos += to.size();
    }
    return text;
}

std::string hostNameForDisplay (std::string name)
{
    strreplace (name, ".local", "");
    strreplace (name, "-", " ");
    return name;
}

std::string getHostName()
{
    char buffer[HOST_NAME_MAX + 1];
    if (gethostname (buffer, sizeof (buffer)) != 0)
        return std::string();
    // A name that was cut to fit may come without its terminating zero.
    buffer[HOST_NAME_MAX] = '\0';
    return hostNameForDisplay (buffer);
}

void dropCovers (web::json::value& v)
{
    if (v.is_object())
    {
        // Adds the member as null even to objects that had none. It comes before the loop, since
        // adding a member while iterating could invalidate the iterators.
        v[U ("artworkdata")] = web::json::value::null();
        for (auto& member : v.as_object())
            dropCovers (member.second);
    }
    else if (v.is_array())
    {
        for (auto& element : v.as_array())
            dropCovers (element);
    }
}
