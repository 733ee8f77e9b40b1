// The debug listeners of the option --agent: a profiling HTTP server and a
// diagnostics agent, both on the loopback interface only.
#pragma once

namespace velk::app {

// Starts both listeners in the background for the rest of the process.
void StartAgent();

}  // namespace velk::app
