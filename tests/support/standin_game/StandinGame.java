// A small Java program that stands in for the game in launch tests.
//
// Building: CMake compiles it with javac at test time (the test
// `standin_game_build`, fixture `standin_game`) into
// <build>/tests/standin_game; a test program gets the folder as the macro
// ZARVO_STANDIN_CLASSES and javac/java as ZARVO_STANDIN_JAVA when it is
// declared with `zarvo_test(... FIXTURES standin_game)` and linked to the
// `zarvo_standin_game` interface target. Run it as
//   java -cp <that folder>[:other jars] StandinGame <game arguments...>
// or name it as the main class of a version document (class path = the folder).
//
// What it prints first, on standard output, one line each:
//   JVM <i> <flag>        every JVM flag it was started with (-Xmx..., -D...)
//   MAIN StandinGame
//   CLASSPATH <java.class.path>
//   CWD <working folder>
//   ARG <i> <argument>    every game argument, in order
//   ENV <NAME>=<value>    every environment variable whose name starts with STANDIN_
// The same lines go to the file named by ZARVO_STANDIN_OUT, when set (the log
// the launcher keeps masks secrets; this file has the arguments as passed).
//
// Then it runs actions, in order, from the system property `standin.actions`
// (e.g. -Dstandin.actions=log,exit=3 in the instance's jvmArgs) or, when that
// is unset, from the environment variable ZARVO_STANDIN (comma-separated):
//   log          log4j XML events (INFO "Hello from the stand-in", an ERROR with
//                a three-line stack trace), a plain line on stdout, one on stderr
//   plain=N      N plain lines "plain line 1".."plain line N" on stdout
//   cutoff       an event whose closing line never comes (the stream ends inside it)
//   token        prints the access token as old versions did:
//                "(Session ID is token:<token>:<uuid>)" and "raw <token>"
//   waitfile=P   waits until the file P exists (the test decides when to go on)
//   hang         sleeps until it is killed
//   throw        an uncaught exception (stack trace on stderr, exit code 1)
//   hserr        a JVM crash: "# A fatal error has been detected..." on stdout,
//                hs_err_pid<pid>.log in the working folder, halt with code 134
//   signal=N     kills itself with signal N (as the system would)
//   exit=N       exits with code N
//   say=TEXT     prints TEXT as one line on stdout
//   latestlog=TEXT
//                appends TEXT as one line to logs/latest.log in the working
//                folder (as the game's own log file), creating the folder
//                (TEXT of both percent-decoded: %20 a blank, %2C a comma, so
//                that it fits into one word of jvmArgs and one action)
// Without an exit action it exits with 0 when the actions are done.

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.PrintStream;
import java.io.Writer;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

public class StandinGame {
  static final PrintStream out = new PrintStream(new FileOutputStream(java.io.FileDescriptor.out), true, StandardCharsets.UTF_8);
  static final PrintStream err = new PrintStream(new FileOutputStream(java.io.FileDescriptor.err), true, StandardCharsets.UTF_8);

  public static void main(String[] args) throws Exception {
    List<String> lines = new ArrayList<>();
    List<String> jvm = ManagementFactory.getRuntimeMXBean().getInputArguments();
    for (int i = 0; i < jvm.size(); i++) lines.add("JVM " + i + " " + jvm.get(i));
    lines.add("MAIN StandinGame");
    lines.add("CLASSPATH " + System.getProperty("java.class.path"));
    lines.add("CWD " + Paths.get("").toAbsolutePath());
    for (int i = 0; i < args.length; i++) lines.add("ARG " + i + " " + args[i]);
    Map<String, String> env = new TreeMap<>(System.getenv());
    for (Map.Entry<String, String> e : env.entrySet())
      if (e.getKey().startsWith("STANDIN_")) lines.add("ENV " + e.getKey() + "=" + e.getValue());
    for (String l : lines) out.println(l);
    String outFile = System.getenv("ZARVO_STANDIN_OUT");
    if (outFile != null && !outFile.isEmpty()) {
      Path tmp = Paths.get(outFile + ".tmp");
      try (Writer w = new OutputStreamWriter(new FileOutputStream(tmp.toFile()), StandardCharsets.UTF_8)) {
        for (String l : lines) w.write(l + "\n");
      }
      Files.move(tmp, Paths.get(outFile), java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    }

    String actions = System.getProperty("standin.actions");
    if (actions == null) actions = System.getenv("ZARVO_STANDIN");
    if (actions == null) actions = "";
    for (String action : actions.split(",")) {
      action = action.trim();
      if (action.isEmpty()) continue;
      String name = action, value = "";
      int eq = action.indexOf('=');
      if (eq >= 0) {
        name = action.substring(0, eq);
        value = action.substring(eq + 1);
      }
      switch (name) {
        case "log": log(); break;
        case "plain": for (int i = 1; i <= Integer.parseInt(value); i++) out.println("plain line " + i); break;
        case "cutoff": cutoff(); break;
        case "token": token(args); break;
        case "waitfile": waitFile(Paths.get(value)); break;
        case "say": out.println(decode(value)); break;
        case "latestlog": latestLog(decode(value)); break;
        case "hang": for (;;) Thread.sleep(60_000);
        case "throw": throw new IllegalStateException("stand-in crash on request");
        case "hserr": hsErr(); break;
        case "signal": signal(value.isEmpty() ? "9" : value); break;
        case "exit": out.flush(); err.flush(); System.exit(Integer.parseInt(value));
        default: err.println("stand-in: unknown action " + name); System.exit(64);
      }
    }
    out.flush();
    err.flush();
  }

  static void event(String level, String thread, long millis, String message, String[] trace) {
    out.println("<log4j:Event logger=\"net.minecraft.client.Minecraft\" timestamp=\"" + millis + "\" level=\"" + level
        + "\" thread=\"" + thread + "\">");
    out.println("  <log4j:Message><![CDATA[" + message + "]]></log4j:Message>");
    if (trace != null) {
      out.println("  <log4j:Throwable><![CDATA[" + trace[0]);
      for (int i = 1; i < trace.length; i++) out.println(trace[i]);
      out.println("]]></log4j:Throwable>");
    }
    out.println("</log4j:Event>");
    out.println();
  }

  static void log() {
    // A fixed instant, so that tests can compute the local time they expect.
    event("INFO", "Render thread", 1700000000000L, "Hello from the stand-in", null);
    event("ERROR", "Worker-Main-2", 1700000001000L, "Something failed",
        new String[] {"java.lang.RuntimeException: boom", "\tat a.b.C.d(C.java:1)", "\tat a.b.C.main(C.java:2)"});
    out.println("  a plain line, indented");
    err.println("a plain line on stderr");
  }

  static String decode(String text) {
    return java.net.URLDecoder.decode(text.replace("+", "%2B"), StandardCharsets.UTF_8);
  }

  static void latestLog(String line) throws IOException {
    Path logs = Paths.get("logs");
    Files.createDirectories(logs);
    Files.write(logs.resolve("latest.log"), (line + "\n").getBytes(StandardCharsets.UTF_8),
        java.nio.file.StandardOpenOption.CREATE, java.nio.file.StandardOpenOption.APPEND);
  }

  static void cutoff() {
    out.println("<log4j:Event logger=\"x\" timestamp=\"1700000002000\" level=\"WARN\" thread=\"main\">");
    out.println("  <log4j:Message><![CDATA[Last words]]></log4j:Message>");
    out.flush();
  }

  static void token(String[] args) {
    String token = "", uuid = "";
    for (int i = 0; i + 1 < args.length; i++) {
      if (args[i].equals("--accessToken")) token = args[i + 1];
      if (args[i].equals("--uuid")) uuid = args[i + 1];
    }
    out.println("Setting user: Player");
    out.println("(Session ID is token:" + token + ":" + uuid + ")");
    out.println("raw " + token);
  }

  static void hsErr() throws IOException {
    long pid = ProcessHandle.current().pid();
    String file = "hs_err_pid" + pid + ".log";
    String[] head = {
        "#", "# A fatal error has been detected by the Java Runtime Environment:", "#",
        "#  SIGSEGV (0xb) at pc=0x00007f0000000000, pid=" + pid + ", tid=" + pid, "#",
        "# An error report file with more information is saved as:", "# " + Paths.get(file).toAbsolutePath(), "#"};
    try (Writer w = new OutputStreamWriter(new FileOutputStream(file), StandardCharsets.UTF_8)) {
      for (String l : head) w.write(l + "\n");
      w.write("---------------  S U M M A R Y ------------\n");
    }
    for (String l : head) out.println(l);
    out.flush();
    err.flush();
    Runtime.getRuntime().halt(134);
  }

  static void waitFile(Path p) throws InterruptedException {
    while (!Files.exists(p)) Thread.sleep(10);
  }

  static void signal(String sig) throws IOException, InterruptedException {
    out.flush();
    err.flush();
    long pid = ProcessHandle.current().pid();
    new ProcessBuilder("kill", "-" + sig, Long.toString(pid)).inheritIO().start().waitFor();
    for (;;) Thread.sleep(60_000);
  }
}
