// The words of the debugger text written for every accepted server packet ("[UDP] <user id>
// <words>Tick: <tick>"): "server information received, current", held in the GBK code page (936)
// as the library writes them, and in UTF-8 for a host's log sink.
#pragma once

namespace kestrune {

constexpr char kReceivedWordsGbk[] = "\xca\xd5\xb5\xbd\xb7\xfe\xce\xf1\xc6\xf7\xd0\xc5\xcf\xa2"
                                     "\xa3\xac\xb5\xb1\xc7\xb0";
constexpr char kReceivedWordsUtf8[] = "\xe6\x94\xb6\xe5\x88\xb0\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8"
                                      "\xe4\xbf\xa1\xe6\x81\xaf\xef\xbc\x8c\xe5\xbd\x93\xe5\x89\x8d";

} // namespace kestrune
