// A camera card for tests: "current" (or a docked folder) with recordings, clips and audit files as
// the recorders leave them, and a key model to encrypt with.
#pragma once

#include <string>
#include <vector>

namespace velmar::test {

struct CardClip {
    std::string rec;      // recording directory, e.g. "REC1"
    std::string name;     // clip file name, e.g. "clip_0001.mkv"
    std::string content;  // "" : a real Matroska clip made with GStreamer
};

class Card {
public:
    Card();
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    const std::string& root() const { return root_; }
    // Writes a recording folder `folder` ("current" by default) with these clips, one recording
    // description per recording directory and one audit file per recording.
    void write_folder(const std::vector<CardClip>& clips, const std::string& folder = "current");
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    // A key model JSON file of a fresh RSA key; the private key is at key_pem().
    std::string key_model_file();
    const std::string& key_pem() const { return key_pem_; }

private:
    std::string root_;
    std::string key_pem_;
};

std::string slurp(const std::string& path);

} // namespace velmar::test
