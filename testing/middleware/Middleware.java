// Stand-in for the storage middleware, started by yub-keeper as "java ... -jar <Path>/zomi.jar ...".
// It reads its settings as the real one does: the properties file "conf/halvek-zomi.conf" below
// its working directory, with the keystore password deciphered from its "ENC:" form (AES-CFB,
// key = the master key of zomi.system.info, IV = the instance salt). It serves GET /api/v1/core
// over HTTPS with that keystore, or over plain HTTP with --security.require-ssl=false, and the
// data-migration calls. For tests it writes, in its working directory:
//   standin-args     its JVM options, then its arguments, one per line ("jvm: " / "arg: ")
//   standin-journal  one line per request: method, URI, x-nebrix-authorization value
// and reads standin-tasks (optional): the task states answered one after another, e.g.
// "RUNNING,COMPLETED", or "428" to refuse the creation of a migration task.
import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import com.sun.net.httpserver.HttpsConfigurator;
import com.sun.net.httpserver.HttpsServer;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.security.KeyStore;
import java.util.ArrayList;
import java.util.Base64;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.crypto.Cipher;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;

public final class Middleware {
  private static final String SALT = "zunQKTpilfod";
  private static final Object LOCK = new Object();
  private static List<String> states = new ArrayList<>();
  private static int reads = 0;
  private static String taskId = "";
  private static String from = "";

  public static void main(String[] args) throws Exception {
    StringBuilder rec = new StringBuilder();
    for (String a : ManagementFactory.getRuntimeMXBean().getInputArguments()) rec.append("jvm: ").append(a).append('\n');
    for (String a : args) rec.append("arg: ").append(a).append('\n');
    Files.writeString(Path.of("standin-args"), rec.toString(), StandardCharsets.UTF_8);

    Map<String, String> conf = readConf(Path.of("conf/halvek-zomi.conf"));
    boolean ssl = true;
    String port = conf.get("server.port");
    for (String a : args) {
      if (a.equals("--security.require-ssl=false")) ssl = false;
      if (a.startsWith("--server.port=")) port = a.substring("--server.port=".length());
    }
    int p = port == null ? 443 : Integer.parseInt(port.trim());
    Path tasks = Path.of("standin-tasks");
    if (Files.exists(tasks)) {
      for (String s : Files.readString(tasks).trim().split(",")) if (!s.isEmpty()) states.add(s);
    }

    HttpServer server;
    InetSocketAddress at = new InetSocketAddress("127.0.0.1", p);
    if (ssl) {
      HttpsServer https = HttpsServer.create(at, 16);
      https.setHttpsConfigurator(new HttpsConfigurator(sslContext(conf)));
      server = https;
    } else {
      server = HttpServer.create(at, 16);
    }
    server.createContext("/api/v1/core", Middleware::handle);
    server.start();
  }

  static Map<String, String> readConf(Path file) throws IOException {
    Map<String, String> m = new HashMap<>();
    for (String line : Files.readAllLines(file, StandardCharsets.UTF_8)) {
      int at = line.indexOf(" = ");
      if (at < 0) continue;
      m.put(line.substring(0, at), line.substring(at + 3));
    }
    return m;
  }

  static String decipher(String value, byte[] key) throws Exception {
    if (!value.startsWith("ENC:")) return value;
    byte[] raw = Base64.getDecoder().decode(value.substring(4));
    byte[] iv = Base64.getEncoder().encode(SALT.getBytes(StandardCharsets.US_ASCII));
    Cipher c = Cipher.getInstance("AES/CFB/NoPadding");
    c.init(Cipher.DECRYPT_MODE, new SecretKeySpec(key, "AES"), new IvParameterSpec(iv));
    return new String(c.doFinal(raw), StandardCharsets.UTF_8);
  }

  static SSLContext sslContext(Map<String, String> conf) throws Exception {
    String info = conf.getOrDefault("zomi.system.info", "");
    if (info.startsWith("B64:")) info = info.substring(4);
    byte[] master = Base64.getDecoder().decode(info);
    char[] password = decipher(conf.getOrDefault("server.ssl.key-store-password", ""), master).toCharArray();
    KeyStore ks = KeyStore.getInstance(conf.getOrDefault("server.ssl.key-store-type", "PKCS12"));
    try (InputStream in = new FileInputStream(conf.get("server.ssl.key-store"))) {
      ks.load(in, password);
    }
    KeyManagerFactory kmf = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    kmf.init(ks, password);
    SSLContext ctx = SSLContext.getInstance("TLS");
    ctx.init(kmf.getKeyManagers(), null, null);
    return ctx;
  }

  static String task(String id, String status) {
    int progress = status.equals("COMPLETED") ? 100 : 50;
    return "{\"id\":\"" + id + "\",\"status\":\"" + status + "\",\"progress\":" + progress
        + ",\"resourceType\":\"MigrationTask_" + from.replace('.', '_') + "\",\"startDate\":\"2026-01-02T03:04:05Z\""
        + ",\"endDate\":\"\",\"metadata\":{\"SubRoleMigration\":\"done\"}}";
  }

  static void handle(HttpExchange ex) throws IOException {
    String method = ex.getRequestMethod();
    String uri = ex.getRequestURI().toString();
    String auth = ex.getRequestHeaders().getFirst("x-nebrix-authorization");
    synchronized (LOCK) {
      Files.writeString(Path.of("standin-journal"), method + " " + uri + " " + auth + "\n",
          StandardCharsets.UTF_8, StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    }
    String path = ex.getRequestURI().getPath();
    int status = 200;
    String body;
    synchronized (LOCK) {
      if (method.equals("GET") && path.equals("/api/v1/core")) {
        body = "{}";
      } else if (method.equals("POST") && path.startsWith("/api/v1/core/data-migration/")) {
        if (!states.isEmpty() && states.get(0).equals("428")) {
          status = 428;
          body = "";
        } else {
          from = path.substring("/api/v1/core/data-migration/".length());
          taskId = "task-1";
          body = task(taskId, "NOT_STARTED");
        }
      } else if (method.equals("GET") && path.equals("/api/v1/core/tasks/" + taskId) && !taskId.isEmpty()) {
        String s = states.isEmpty() ? "COMPLETED" : states.get(Math.min(reads, states.size() - 1));
        reads++;
        body = task(taskId, s);
      } else if (method.equals("GET") && path.equals("/api/v1/core/tasks")) {
        String q = ex.getRequestURI().getRawQuery();
        boolean completedList = q != null && q.contains("status==COMPLETED");
        String items = "";
        if (!taskId.isEmpty()) {
          String s = states.isEmpty() ? "COMPLETED" : states.get(Math.min(reads, states.size() - 1));
          if (completedList == s.equals("COMPLETED")) items = task(taskId, s);
        }
        body = "{\"items\":[" + items + "],\"pageInfo\":{\"total\":" + (items.isEmpty() ? 0 : 1) + "}}";
      } else {
        status = 404;
        body = "";
      }
    }
    byte[] out = body.getBytes(StandardCharsets.UTF_8);
    ex.getResponseHeaders().set("Content-Type", "application/json");
    ex.sendResponseHeaders(status, out.length == 0 ? -1 : out.length);
    if (out.length > 0) {
      try (OutputStream os = ex.getResponseBody()) {
        os.write(out);
      }
    }
    ex.close();
  }
}
