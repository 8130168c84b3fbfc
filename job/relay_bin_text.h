// relay.bin as text an engineer writes and reviews in an editor, one line per device and port,
// and back.
//
// The text form:
//
//   # a comment; blank lines are ignored
//   amount 5                                  [Summary] RelayAmount=5
//   relay Relay5 name Meter type 1 ports 2 rcs 19 baud 115200
//     port 1 name Sensor uart 1               Unit1_Name=Sensor, Unit1_Uart=1
//     port 2 name BLE uart 3 appbaud 115200   ... Unit2_AppBaud=115200
//
// "relay SECTION" is one section ([Relay5], or [Relay5_2] for the sub-relay on its port 2) with
// its own keys: name (Name), type (RelayType), ports (TotalPort), rcs (RCS_VER), baud
// (Baudrate), opendelay (OpenDelay), transdelay (TransDelay). "port P" lines belong to the
// relay line above them: name, uart and appbaud are its Unit<P>_Name, Unit<P>_Uart and
// Unit<P>_AppBaud. Only the keys given are written. A value with a blank, '"' or '#' is written
// in double quotes, '"' and '\' inside escaped with '\'. Values are kept as written: the text
// form changes no number, so that what the station reads is what the text says.
//
// relay.bin is written in one layout: LF line ends, [Summary] first holding only RelayAmount,
// the sections in the text's order, each with its keys in the order Name, RelayType, TotalPort,
// RCS_VER, the port keys by port, Baudrate, OpenDelay, TransDelay. A relay.bin in that layout
// (sim/default_relay.bin is one) is turned into the form above. Any other relay.bin (CR LF line
// ends, comments, keys in another order or spelling, keys the station does not read, a last
// line without its end) is turned into the as-written form, one text line per line of the file
// in its order:
//
//   as-written                first, naming the form
//   lineend crlf              when every line of the file ends CR LF
//   section Summary           [Summary]
//   amount 5                  RelayAmount=5
//   name Meter                Name=Meter (also type, ports, rcs, baud, opendelay, transdelay)
//   port 2 uart 3             Unit2_Uart=3
//   line "; the bench"        any other line as it stands
//   unended                   last: the file's last line has no line end
//
// In both forms a quoted value writes a control character as \xNN. Either way every relay.bin
// comes back from its text byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

// false with the reason (and its line) in error.
bool RelayBinToText(std::string_view bytes, std::string& text, std::string& error);
bool RelayBinFromText(std::string_view text, std::string& bytes, std::string& error);

}  // namespace tamsel
