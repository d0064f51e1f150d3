// The compression entry points libtelnet's archive refers to (MCCP2, telnet option 86), for a
// door that never compresses: the line neither offers nor accepts COMPRESS2, so every one of
// them refuses, and a caller's COMPRESS2 subnegotiation ends in libtelnet's error event (a
// protocol error that ends the call, as it would with a real zlib). Linked in place of zlib,
// whose code and tables would otherwise stay resident in every door for nothing.
extern "C" {

struct z_stream_s;

namespace {
constexpr int kStreamError = -2;  // Z_STREAM_ERROR
constexpr int kMemoryError = -4;  // Z_MEM_ERROR: what an initialiser that cannot start says
}  // namespace

int deflateInit_(z_stream_s*, int, const char*, int) {
    return kMemoryError;
}
int deflate(z_stream_s*, int) {
    return kStreamError;
}
int deflateEnd(z_stream_s*) {
    return kStreamError;
}
int inflateInit_(z_stream_s*, const char*, int) {
    return kMemoryError;
}
int inflate(z_stream_s*, int) {
    return kStreamError;
}
int inflateEnd(z_stream_s*) {
    return kStreamError;
}
const char* zError(int) {
    return "no compression in this program";
}

}  // extern "C"
