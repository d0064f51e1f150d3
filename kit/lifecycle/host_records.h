// The BBS host's records as the kit uses them. The records stay byte arrays: every byte the
// kit does not change goes back to the host exactly as it was read. All numbers are
// little-endian; strings are length-prefixed in fields of fixed size.
#pragma once

#include "pc/runtime/record.h"

namespace kit {

using pc::FlagField;
using pc::I16Field;
using pc::I32Field;
using pc::LenStringField;
using pc::U16Field;
using pc::U8Field;

// The caller's record of the drop file.
using DropFileRecord = pc::Record<1704>;

namespace drop {
inline constexpr LenStringField UserName{0, 30};
inline constexpr LenStringField Location{31, 46};
inline constexpr LenStringField PhoneNumber{78, 15};
inline constexpr LenStringField LastCallTime{94, 8};
inline constexpr LenStringField LastCallDate{103, 8};
inline constexpr LenStringField FirstCallDate{112, 8};
// Fields whose width is the host's are read in place with the room up to the next field the
// kit knows (at most 255 characters), so a long value never runs into that field.
inline constexpr LenStringField BirthDate{121, 255};
inline constexpr U16Field MessagesPosted{1139};
inline constexpr U16Field MessagesReceived{1141};
inline constexpr U16Field SecurityLevel{1143};
inline constexpr U16Field LastConference{1145};
inline constexpr U16Field TotalCalls{1147};
inline constexpr U16Field Uploads{1149};
inline constexpr U16Field Downloads{1151};
inline constexpr U16Field Ratio{1153};
inline constexpr U16Field RatioType{1155};
inline constexpr U16Field ScreenLines{1157};
inline constexpr U16Field ComputerType{1159};
inline constexpr U16Field TimeToday{1161};
inline constexpr I32Field DownloadBytesToday{1165};
inline constexpr I32Field UploadBytes{1173};
inline constexpr I32Field DownloadBytes{1177};
inline constexpr FlagField KillUser{1184};
inline constexpr FlagField VipUser{1193};
inline constexpr LenStringField Comment{1205, 45};
inline constexpr I32Field UploadBytesWeek{1251};
inline constexpr I32Field DownloadBytesWeek{1255};
inline constexpr U16Field TopUploadCps{1260};
inline constexpr U16Field TopDownloadCps{1262};
inline constexpr I32Field ByteCredit{1264};
inline constexpr I16Field FileCredit{1268};
inline constexpr I32Field UploadBytesMonth{1272};
inline constexpr I32Field DownloadBytesMonth{1276};
inline constexpr FlagField ChatWanted{1285};
inline constexpr U8Field ComPort{1306};
inline constexpr I32Field BaudRate{1307};
inline constexpr I32Field LockRate{1311};
inline constexpr U8Field CurrentConference{1315};
inline constexpr U8Field NodeNumber{1316};
inline constexpr I16Field TimeLeft{1317};
inline constexpr FlagField AnsiGraphics{1319};
inline constexpr FlagField LocalLogon{1383};
inline constexpr U8Field CommType{1384};
}  // namespace drop

// The host's configuration record for the node.
using HostConfigRecord = pc::Record<15211>;

namespace config {
inline constexpr LenStringField BoardName{501, 30};
inline constexpr LenStringField SysopName{532, 255};
inline constexpr std::size_t kComputerTypeNames = 1232;  // entry k at 1232 + 16 * k
inline constexpr std::size_t kComputerTypeNameWidth = 16;
inline constexpr LenStringField ScreenFilesDir{1798, 121};  // up to the palette
inline constexpr LenStringField ColourPalette[6] = {{1920, 10}, {1931, 10}, {1942, 10},
                                                    {1953, 10}, {3662, 10}, {3673, 10}};
inline constexpr U8Field PortIrq{5053};
inline constexpr U16Field PortBase{5054};
inline constexpr LenStringField BbsLocation{5271, 255};
inline constexpr LenStringField ComputerTypeName(std::size_t k) {
    return {kComputerTypeNames + kComputerTypeNameWidth * k, kComputerTypeNameWidth - 1};
}
}  // namespace config

// One conference of the host's conference file.
using ConferenceRecord = pc::Record<718>;

namespace conference {
inline constexpr LenStringField ConferenceName{0, 16};
inline constexpr LenStringField ConferenceDir{17, 255};
inline constexpr FlagField MessageBaseOn{691};
}  // namespace conference

// The first record of the board's statistics file.
using BbsStatsRecord = pc::Record<139>;

namespace bbsstats {
inline constexpr I32Field TotalCalls{0};
inline constexpr U16Field CallsToday{17};
}  // namespace bbsstats

// The first record of the host's node configuration, as doors read it.
using NodeConfigRecord = pc::Record<346>;

namespace node {
inline constexpr U8Field Value{321};
inline constexpr LenStringField Text{323, 22};  // up to the record's end
}  // namespace node

}  // namespace kit
