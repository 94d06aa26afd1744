// The framework start-up, step by step: ConfigInit runs these in this
// order on the start-up thread. Apart so that tests can run single steps
// over options they set themselves; nothing else calls them.
#pragma once

#include <string>
#include <vector>

#include "api-client/records.h"

namespace zq::agents::metricagent::startup {

void seedRandom();                  // 1
void requireProgramName();          // 2: "Config not set"
void hideOptions();                 // 3
void registerOptions();             // 4
void readOptions();                 // 5: the query side reads every source
void requireApiToken();             // 6: status 3
void pinToOneProcessor();           // 7
void makeApiClient();               // 8
void setUpNetwork();                // 9: status 4
void fetchConfigFromApi();          // 10: status 7
void clampSampleLengths();          // 11
void applyDryRunAndTimerDefaults();  // 12
void chooseLogOutput();             // 13
void setLogLevel();                 // 14
void lockProcess();                 // 15: status 5
void checkTagsSyncMode();           // 16
void logStartup();                  // 17
void startSignalListener();         // 18
void startStandardSignalHandler();  // 19
void reportConfig();                // 20
void startProfiling();              // 21
void checkIn();                     // 22
void fillAggregatorAddresses();     // 23
void buildMarker();                 // 24
void fillRunOptions();              // 25
void readSampleTextWhitelist();     // 26
void setUpBindingNamespace();       // 27
void clampMaxDigestLength();        // 28
void handWordListsToDigester();     // 29
void setColumnStripping();          // 30
void setDigestProtection();         // 31
void setCommentSampling();          // 32
void announceSampling();            // 33
void makePatternFilter();           // 34
void expandCredentialsFile();       // 35
void startGlobalTicker();           // 36
void tagHost();                     // 37

// What step 37 sends: one tag per `host-tags` entry, the entry as its key.
std::vector<api_client::Tag> hostTagList();
// The signal listener's work for one signal (50 or 51).
void handleDynSampleTextSignal(int sig);

}  // namespace zq::agents::metricagent::startup
