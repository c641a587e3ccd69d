// Captures the GLib log messages of one log domain for the duration of a test.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

namespace settings_test {

struct LogLine {
    GLogLevelFlags level;
    std::string text;
};

// GLib holds a pointer to this object while the handler is installed, so the object must stay in
// place; hence no copying. Captured messages do not reach the default handler.
class LogCapture {
public:
    // A null domain captures the messages of code that defines no log domain.
    explicit LogCapture(const char* domain) : has_domain_(domain != nullptr), domain_(domain ? domain : "")
    {
        // The two flags are needed besides the level mask: GLib would otherwise pass fatal and
        // recursive messages to another handler.
        id_ = g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                       G_LOG_FLAG_RECURSION),
                                &LogCapture::handle, this);
    }
    // GLib looks an id up within its domain, so removal has to name the domain used for
    // installing.
    ~LogCapture() { g_log_remove_handler(has_domain_ ? domain_.c_str() : nullptr, id_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Texts of the messages at `level` in the order logged.
    std::vector<std::string> at(GLogLevelFlags level) const
    {
        // `level` is tested as a bit mask, so several levels joined with | return the messages of
        // each, still in logging order.
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.level & level) out.push_back(l.text);
        return out;
    }
    bool contains(GLogLevelFlags level, const std::string& part) const
    {
        for (const auto& t : at(level))
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
    void clear() { lines_.clear(); }

private:
    static void handle(const gchar*, GLogLevelFlags level, const gchar* message, gpointer self)
    {
        // Drops the fatal and recursion flags to keep just the level, and copies the text, which
        // is valid only during the call.
        static_cast<LogCapture*>(self)->lines_.push_back(
            {GLogLevelFlags(level & G_LOG_LEVEL_MASK), message ? message : ""});
    }
    bool has_domain_;
    std::string domain_;
    guint id_ = 0;
    std::vector<LogLine> lines_;
};

// A temporary directory removed with its contents at the end of the test.
class TempDir {
public:
    TempDir()
    {
        gchar* d = g_dir_make_tmp("settings-XXXXXX", nullptr);
        path_ = d ? d : "";
        g_free(d);
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Whatever opens as a directory is emptied first, because g_rmdir() removes only empty ones;
    // anything else is unlinked. g_dir_read_name() omits "." and "..", so the recursion never
    // climbs.
    static void remove_tree(const std::string& path)
    {
        if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
            while (const gchar* n = g_dir_read_name(dir)) remove_tree(path + "/" + n);
            g_dir_close(dir);
            g_rmdir(path.c_str());
        } else {
            g_unlink(path.c_str());
        }
    }

private:
    std::string path_;
};

inline std::string read_text(const std::string& path)
{
    gchar* text = nullptr;
    // The marker lets a comparison tell a missing file from an empty one.
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return "(missing)";
    std::string s = text;
    g_free(text);
    return s;
}

inline bool write_text(const std::string& path, const std::string& text)
{
    // With -1 GLib measures the text itself, up to the first zero byte.
    return g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
}

} // namespace settings_test
