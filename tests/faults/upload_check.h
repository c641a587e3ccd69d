// Checks of what the upload engine left on the controller's WebDAV store, done with the openssl
// tool as an independent judge: an uploaded file decrypted with its content-key file, and a whole
// docked folder compared file by file with the originals taken from the card before the upload.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bwc::upload_check {

// Decrypts `enc` with its key file: the content key unwrapped (RSA-OAEP) with the key model's
// private key `pem`, the IV and the algorithm from the key file; writes the plain text to `out`.
bool decrypt(const std::string& enc, const std::string& keyfile, const std::string& pem, const std::string& out);

// The media and audit files of a recording folder on the card ("REC1/video/clip.mkv",
// "audit/REC1.audit", ...) with their contents: what must arrive.
using Originals = std::map<std::string, std::string>;
Originals snapshot(const std::string& folder);

// Where a file of the folder lands below the folder's directory in the store (audit files are
// uploaded with the extension "json").
std::string destination(const std::string& rel);

// Compares the folder `dir` of the store with `originals`: every file present with its ".key",
// decryptable with `pem` (`work` is a scratch directory) and equal to its original. Returns one
// line per problem; empty when everything arrived.
std::vector<std::string> compare(const std::string& dir, const Originals& originals, const std::string& pem,
                                 const std::string& work);

} // namespace bwc::upload_check
