// The sending end of a scan's record channel, as the parts of the pipeline
// that make records (discovery, the parser threads, the archive expansion)
// see it.
//
//     bool sent = sender.send(std::move(record));
//     if (!sent) return stopped();   // the collector has gone
#pragma once

namespace quillmere::scan {

struct FileRecord;

// The sending end of the scan's bounded record channel. send() blocks while
// the channel is full and gives false once the collector has gone (the
// record is then dropped).
class RecordSender {
public:
    virtual ~RecordSender() = default;
    [[nodiscard]] virtual bool send(FileRecord&& record) = 0;
};

}  // namespace quillmere::scan
