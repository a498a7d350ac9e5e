// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks the library's Java classes and the desktop tests' stand-ins against
// Android's and Qt's real API, as Debian carries them.
//
//   java ApiCheck.java compile ANDROID_JAR CURRENT_TXT QT_JAVA_DIR SOURCE_DIR...
//     Compiles every .java file under the source folders against Android's
//     API 23 classes and Qt's Java sources. Calls of newer API live in
//     classes named Api<N> (N > 23): their method bodies are left out of this
//     compile (the desktop build compiles them against the stand-ins, which
//     the next mode holds to Android 14), every use of them must be inside a
//     check of Build.VERSION.SDK_INT against a level of at least N, and the
//     Build.VERSION_CODES constants are taken from Android 14's API list.
//
//   java ApiCheck.java standins ANDROID_JAR CURRENT_TXT QT_JAVA_DIRS STANDIN_DIR...
//     Compiles the stand-ins (android.* and org.qtproject.* classes) and
//     requires each class, constructor, method and field to exist in
//     Android 14's API list or in every Qt's Java sources (QT_JAVA_DIRS
//     separated by ':'), constants with Android's values. Classes of the
//     runtime's packages, which the list leaves out (android.system), are
//     held to API 23's classes instead. Members
//     annotated @StandInOnly are the tests' own hooks and are skipped. A
//     stand-in compiles to the calls a device runs, so kind (interface or
//     class), static or not, and return and field types must match too.
//
//   java ApiCheck.java manifests API_DIR PATH...
//     Links manifests with aapt and aapt2 against Android 14's framework
//     resources, so that an attribute or element Android does not know
//     fails: .xml files as they are, the ```xml blocks of .md files (a
//     folder: every .md file beneath it), fragments put into a <manifest>
//     and its <application> where they belong.

import com.sun.source.tree.*;
import com.sun.source.util.*;

import javax.tools.*;
import java.io.*;
import java.lang.reflect.*;
import java.net.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;
import java.util.regex.*;
import java.util.stream.*;

public class ApiCheck {
    static final int BASE_LEVEL = 23;
    static final int CUR_DEVELOPMENT = 10000;
    static final String VERSION_CODES = "android.os.Build.VERSION_CODES";
    static final Pattern API_CLASS = Pattern.compile("Api(\\d+)");
    static int failures = 0;
    // Android's API 23 classes: the list of what Android 14 still has from
    // the packages that core/api/current.txt leaves to the runtime's own list
    // (android.system).
    static ClassLoader android23;

    static void fail(String message) {
        System.out.println("FAIL: " + message);
        ++failures;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 3) {
            System.err.println("usage: ApiCheck compile|standins ...");
            System.exit(2);
        }
        if (args[0].equals("compile")) {
            compile(Paths.get(args[1]), Api.read(args[2]), Paths.get(args[3]),
                    Arrays.copyOfRange(args, 4, args.length));
        } else if (args[0].equals("standins")) {
            android23 = new URLClassLoader(new URL[] {Paths.get(args[1]).toUri().toURL()},
                    ClassLoader.getPlatformClassLoader());
            standIns(Api.read(args[2]), args[3].split(":"), Arrays.copyOfRange(args, 4, args.length));
        } else if (args[0].equals("manifests")) {
            manifests(Paths.get(args[1]), Arrays.copyOfRange(args, 2, args.length));
        } else {
            System.err.println("unknown mode " + args[0]);
            System.exit(2);
        }
        if (failures > 0) {
            System.out.println(failures + " problem(s)");
            System.exit(1);
        }
        System.out.println("OK");
    }

    static List<Path> javaFiles(String... dirs) throws IOException {
        List<Path> files = new ArrayList<>();
        for (String dir : dirs) {
            try (Stream<Path> walk = Files.walk(Paths.get(dir))) {
                walk.filter(p -> p.toString().endsWith(".java")).sorted().forEach(files::add);
            }
        }
        if (files.isEmpty()) {
            throw new IllegalStateException("no Java sources in " + String.join(", ", dirs));
        }
        return files;
    }

    // ---- Android's API list (core/api/current.txt) ----

    static final class Member {
        final String kind; // ctor, method, field
        final String name;
        final List<String> params; // simple erased names
        final String value; // constant value as written, or null
        String type; // simple erased return or field type
        boolean isStatic;

        Member(String kind, String name, List<String> params, String value) {
            this.kind = kind;
            this.name = name;
            this.params = params;
            this.value = value;
        }
    }

    static final class ApiClass {
        final String name;
        final List<String> supers = new ArrayList<>();
        final List<Member> members = new ArrayList<>();
        boolean isInterface;

        ApiClass(String name) {
            this.name = name;
        }
    }

    static final class Api {
        final Map<String, ApiClass> classes = new HashMap<>();

        // Android's list, with what the final release added to it (a file in
        // the same format, each entry with the reason it is there).
        static Api read(String files) throws IOException {
            Api api = new Api();
            for (String file : files.split(":")) {
                api.add(Paths.get(file));
            }
            if (api.classes.size() < 1000 || !api.classes.containsKey(VERSION_CODES)) {
                throw new IllegalStateException(files + " does not read as Android's API list");
            }
            return api;
        }

        void add(Path file) throws IOException {
            Api api = this;
            String pkg = null;
            ApiClass current = null;
            for (String raw : Files.readAllLines(file, StandardCharsets.UTF_8)) {
                String line = stripAnnotations(raw).trim();
                if (line.startsWith("package ")) {
                    pkg = line.substring(8, line.length() - 1).trim();
                } else if (line.endsWith("{") && pkg != null
                        && line.matches(".*\\b(class|interface|enum|@interface)\\s.*")) {
                    Matcher m = Pattern.compile("\\b(?:class|interface|enum|@interface)\\s+([\\w.]+)").matcher(line);
                    if (!m.find()) {
                        continue;
                    }
                    current = api.classes.getOrDefault(pkg + "." + m.group(1), new ApiClass(pkg + "." + m.group(1)));
                    String rest = stripGenerics(line.substring(m.end()));
                    Matcher s = Pattern.compile("\\b(?:extends|implements)\\s+([\\w.,\\s]+)").matcher(rest);
                    while (s.find()) {
                        for (String type : s.group(1).split(",")) {
                            String t = type.trim().replaceAll("\\s.*", "");
                            if (!t.isEmpty() && !t.equals("implements")) {
                                current.supers.add(t.contains(".") ? t : "java.lang." + t);
                            }
                        }
                    }
                    current.isInterface = line.matches(".*\\binterface\\s.*");
                    api.classes.put(current.name, current);
                } else if (current != null && (line.startsWith("ctor ") || line.startsWith("method "))) {
                    String head = line.substring(0, line.indexOf('('));
                    String name = head.substring(head.lastIndexOf(' ') + 1);
                    String params = line.substring(line.indexOf('(') + 1, matchingParen(line, line.indexOf('(')));
                    String kind = line.startsWith("ctor ") ? "ctor" : "method";
                    Member member = new Member(kind, name, paramNames(params), null);
                    member.isStatic = head.matches(".*\\bstatic\\b.*");
                    String words = stripGenerics(head.substring(0, head.lastIndexOf(' '))).trim();
                    member.type = simpleName(words.substring(words.lastIndexOf(' ') + 1).replace("...", "[]"));
                    current.members.add(member);
                } else if (current != null && line.startsWith("field ")) {
                    String decl = line.endsWith(";") ? line.substring(0, line.length() - 1) : line;
                    int comment = decl.indexOf("; //");
                    if (comment >= 0) {
                        decl = decl.substring(0, comment);
                    }
                    String value = null;
                    int eq = decl.indexOf(" = ");
                    if (eq >= 0) {
                        value = decl.substring(eq + 3).trim();
                        decl = decl.substring(0, eq);
                    }
                    String name = decl.substring(decl.lastIndexOf(' ') + 1);
                    Member member = new Member("field", name, null, value);
                    member.isStatic = decl.matches(".*\\bstatic\\b.*");
                    String words = stripGenerics(decl.substring(0, decl.lastIndexOf(' '))).trim();
                    member.type = simpleName(words.substring(words.lastIndexOf(' ') + 1));
                    current.members.add(member);
                }
            }
        }

        String constant(String className, String field) {
            ApiClass c = classes.get(className);
            if (c != null) {
                for (Member m : c.members) {
                    if (m.kind.equals("field") && m.name.equals(field)) {
                        return className.equals(VERSION_CODES) ? String.valueOf(level(m.value)) : m.value;
                    }
                }
            }
            return null;
        }

        // A list of a release before it was final gives that release's level
        // as CUR_DEVELOPMENT (10000): it is the one after the last final level.
        int level(String value) {
            int level = Integer.parseInt(value.trim());
            if (level != CUR_DEVELOPMENT) {
                return level;
            }
            int last = 0;
            for (Member m : classes.get(VERSION_CODES).members) {
                if (m.kind.equals("field") && m.value != null && m.value.trim().matches("\\d+")
                        && Integer.parseInt(m.value.trim()) != CUR_DEVELOPMENT) {
                    last = Math.max(last, Integer.parseInt(m.value.trim()));
                }
            }
            return last + 1;
        }
    }

    static int matchingParen(String s, int open) {
        int depth = 0;
        for (int i = open; i < s.length(); ++i) {
            if (s.charAt(i) == '(') {
                ++depth;
            } else if (s.charAt(i) == ')' && --depth == 0) {
                return i;
            }
        }
        return s.length();
    }

    static String stripAnnotations(String line) {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < line.length(); ++i) {
            char c = line.charAt(i);
            if (c == '@' && i + 1 < line.length() && Character.isJavaIdentifierStart(line.charAt(i + 1))
                    && !line.startsWith("@interface", i)) {
                int j = i + 1;
                while (j < line.length() && (Character.isJavaIdentifierPart(line.charAt(j)) || line.charAt(j) == '.')) {
                    ++j;
                }
                if (j < line.length() && line.charAt(j) == '(') {
                    j = matchingParen(line, j) + 1;
                }
                while (j < line.length() && line.charAt(j) == ' ') {
                    ++j;
                }
                i = j - 1;
                continue;
            }
            out.append(c);
        }
        return out.toString();
    }

    static String stripGenerics(String s) {
        StringBuilder out = new StringBuilder();
        int depth = 0;
        for (char c : s.toCharArray()) {
            if (c == '<') {
                ++depth;
            } else if (c == '>') {
                --depth;
            } else if (depth == 0) {
                out.append(c);
            }
        }
        return out.toString();
    }

    static List<String> paramNames(String params) {
        List<String> names = new ArrayList<>();
        String plain = stripGenerics(params).trim();
        if (plain.isEmpty()) {
            return names;
        }
        for (String p : plain.split(",")) {
            String t = p.trim();
            if (t.indexOf(' ') > 0) { // a parameter name after the type
                t = t.substring(0, t.indexOf(' '));
            }
            t = t.replace("...", "[]");
            names.add(simpleName(t));
        }
        return names;
    }

    static String simpleName(String type) {
        String dims = "";
        while (type.endsWith("[]")) {
            dims += "[]";
            type = type.substring(0, type.length() - 2);
        }
        return type.substring(type.lastIndexOf('.') + 1) + dims;
    }

    // ---- Manifests linked against Android's framework resources ----

    static final String ANDROID_NS = "http://schemas.android.com/apk/res/android";
    static final Set<String> MANIFEST_CHILDREN = new HashSet<>(Arrays.asList("uses-permission",
            "uses-permission-sdk-23", "permission", "permission-group", "permission-tree", "uses-sdk",
            "uses-feature", "uses-configuration", "supports-screens", "compatible-screens", "queries",
            "instrumentation", "application", "uses-library-none"));

    static void manifests(Path apiDir, String[] paths) throws Exception {
        List<String[]> manifests = new ArrayList<>(); // {origin, text}
        for (String path : paths) {
            Path p = Paths.get(path);
            if (!Files.exists(p) && !path.endsWith(".xml")) {
                continue; // a documentation folder that is not there (yet)
            }
            if (Files.isDirectory(p)) {
                try (Stream<Path> walk = Files.walk(p)) {
                    for (Path md : walk.filter(f -> f.toString().endsWith(".md")).sorted().collect(Collectors.toList())) {
                        manifests.addAll(xmlBlocks(md));
                    }
                }
            } else if (path.endsWith(".md")) {
                manifests.addAll(xmlBlocks(p));
            } else {
                manifests.add(new String[] {path,
                        new String(Files.readAllBytes(p), StandardCharsets.UTF_8)});
            }
        }
        Path work = Files.createTempDirectory("manifests");
        try {
            int n = 0;
            for (String[] m : manifests) {
                Path dir = work.resolve("m" + (++n));
                Files.createDirectories(dir);
                Path file = dir.resolve("AndroidManifest.xml");
                try {
                    Files.write(file, wrap(m[1]).getBytes(StandardCharsets.UTF_8));
                } catch (org.xml.sax.SAXException e) {
                    fail(m[0] + ": not well-formed XML: " + e.getMessage());
                    continue;
                }
                String res = apiDir.resolve("framework-res.apk").toString();
                run(m[0], file, apiDir.resolve("bin/aapt").toString(), "package", "-f", "-M", file.toString(),
                        "-I", res, "-F", dir.resolve("aapt.apk").toString());
                run(m[0], file, apiDir.resolve("bin/aapt2").toString(), "link", "--manifest", file.toString(),
                        "-I", res, "-o", dir.resolve("aapt2.apk").toString());
            }
            System.out.println("Linked " + manifests.size() + " manifest(s) against Android 14's framework resources");
        } finally {
            try (Stream<Path> walk = Files.walk(work)) {
                walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }

    static List<String[]> xmlBlocks(Path md) throws IOException {
        List<String[]> blocks = new ArrayList<>();
        List<String> lines = Files.readAllLines(md, StandardCharsets.UTF_8);
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.get(i).trim().equals("```xml")) {
                int start = i + 1;
                StringBuilder block = new StringBuilder();
                while (++i < lines.size() && !lines.get(i).trim().startsWith("```")) {
                    block.append(lines.get(i)).append('\n');
                }
                blocks.add(new String[] {md + ":" + start, block.toString()});
            }
        }
        return blocks;
    }

    // A whole manifest gets a package name if it has none; a fragment goes
    // into a <manifest>, its components into the <application>.
    static String wrap(String text) throws Exception {
        javax.xml.parsers.DocumentBuilderFactory factory = javax.xml.parsers.DocumentBuilderFactory.newInstance();
        factory.setNamespaceAware(true);
        String body = text.replaceFirst("^\\s*<\\?xml[^>]*\\?>", "");
        org.w3c.dom.Document fragment = factory.newDocumentBuilder().parse(new org.xml.sax.InputSource(
                new StringReader("<fragment xmlns:android=\"" + ANDROID_NS + "\">" + body + "</fragment>")));
        org.w3c.dom.Document doc = factory.newDocumentBuilder().newDocument();
        org.w3c.dom.Element manifest = null;
        org.w3c.dom.Element application = null;
        org.w3c.dom.NodeList children = fragment.getDocumentElement().getChildNodes();
        List<org.w3c.dom.Node> nodes = new ArrayList<>();
        for (int i = 0; i < children.getLength(); ++i) {
            nodes.add(children.item(i));
        }
        for (org.w3c.dom.Node node : nodes) {
            if (node.getNodeType() != org.w3c.dom.Node.ELEMENT_NODE) {
                continue;
            }
            String name = node.getNodeName();
            if (name.equals("manifest")) {
                manifest = (org.w3c.dom.Element) doc.importNode(node, true);
                doc.appendChild(manifest);
                continue;
            }
            if (manifest == null) {
                manifest = doc.createElement("manifest");
                doc.appendChild(manifest);
            }
            if (MANIFEST_CHILDREN.contains(name)) {
                org.w3c.dom.Node imported = doc.importNode(node, true);
                manifest.appendChild(imported);
                if (name.equals("application")) {
                    application = (org.w3c.dom.Element) imported;
                }
            } else {
                if (application == null) {
                    application = doc.createElement("application");
                    manifest.appendChild(application);
                }
                application.appendChild(doc.importNode(node, true));
            }
        }
        if (manifest == null) {
            throw new org.xml.sax.SAXException("no element");
        }
        manifest.setAttributeNS("http://www.w3.org/2000/xmlns/", "xmlns:android", ANDROID_NS);
        if (!manifest.hasAttribute("package")) {
            manifest.setAttribute("package", "org.veltro.tidewire.manifestcheck");
        }
        javax.xml.transform.Transformer t = javax.xml.transform.TransformerFactory.newInstance().newTransformer();
        t.setOutputProperty(javax.xml.transform.OutputKeys.INDENT, "yes");
        StringWriter out = new StringWriter();
        t.transform(new javax.xml.transform.dom.DOMSource(doc), new javax.xml.transform.stream.StreamResult(out));
        return out.toString();
    }

    static void run(String origin, Path file, String... command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (process.waitFor() != 0) {
            String tool = Paths.get(command[0]).getFileName().toString();
            fail(origin + ": " + tool + " refuses it (lines of " + file.getFileName() + " as written below):\n"
                    + output.trim() + "\n" + numbered(file));
        }
    }

    static String numbered(Path file) throws IOException {
        StringBuilder out = new StringBuilder();
        int n = 0;
        for (String line : Files.readAllLines(file, StandardCharsets.UTF_8)) {
            out.append(String.format("%4d  %s%n", ++n, line));
        }
        return out.toString();
    }

    // ---- Compiling the shipped classes against API 23 ----

    static void compile(Path androidJar, Api api, Path qtJava, String[] sourceDirs) throws Exception {
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        List<Path> files = javaFiles(sourceDirs);
        Path out = Files.createTempDirectory("apicheck");
        try {
            Path masked = out.resolve("src");
            Path classes = out.resolve("classes");
            Files.createDirectories(classes);
            List<File> maskedFiles = new ArrayList<>();
            for (Path file : files) {
                String text = new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
                String result = mask(javac, file, text, api);
                Path target = masked.resolve(Paths.get(sourceDirs[0]).relativize(file).toString().startsWith("..")
                        ? Paths.get(file.getFileName().toString()) : Paths.get(sourceDirs[0]).relativize(file));
                Files.createDirectories(target.getParent() == null ? masked : target.getParent());
                Files.write(target, result.getBytes(StandardCharsets.UTF_8));
                maskedFiles.add(target.toFile());
            }
            DiagnosticCollector<JavaFileObject> diagnostics = new DiagnosticCollector<>();
            StandardJavaFileManager fm = javac.getStandardFileManager(diagnostics, null, StandardCharsets.UTF_8);
            // Qt's classes are read for their signatures only: their bodies use
            // what newer API levels have and are Qt's to check.
            // Attribute every class even when an error came first (javac would
            // stop before attributing), so that every unknown call is reported.
            List<String> options = Arrays.asList("--release", "8", "-Xlint:-options", "-proc:none",
                    "-XDshould-stop.ifError=FLOW", "-Xmaxerrs", "1000",
                    "-implicit:none", "-classpath", androidJar.toString(), "-sourcepath", qtJava.toString(),
                    "-d", classes.toString(), "-encoding", "UTF-8");
            boolean ok = javac.getTask(null, fm, diagnostics, options, null,
                    fm.getJavaFileObjectsFromFiles(maskedFiles)).call();
            for (Diagnostic<? extends JavaFileObject> d : diagnostics.getDiagnostics()) {
                if (d.getKind() == Diagnostic.Kind.ERROR && d.getSource() != null
                        && !Paths.get(d.getSource().getName()).startsWith(masked)) {
                    // Qt's own sources, read for their signatures: what they
                    // import from newer API levels is Qt's concern.
                    continue;
                }
                if (d.getKind() == Diagnostic.Kind.ERROR) {
                    String where = d.getSource() == null ? "" : original(d.getSource().getName(), masked, sourceDirs)
                            + ":" + d.getLineNumber() + ": ";
                    fail(where + "not in Android's API " + BASE_LEVEL + " or Qt's Java: " + d.getMessage(null));
                }
            }
            if (!ok && failures == 0 && diagnostics.getDiagnostics().stream().noneMatch(
                    d -> d.getKind() == Diagnostic.Kind.ERROR)) {
                fail("javac failed without an error message");
            }
            System.out.println("Compiled " + files.size() + " classes against " + androidJar.getFileName()
                    + " and Qt's Java in " + qtJava);
        } finally {
            try (Stream<Path> walk = Files.walk(out)) {
                walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }

    static String original(String maskedName, Path masked, String[] sourceDirs) {
        Path rel = masked.relativize(Paths.get(maskedName));
        return Paths.get(sourceDirs[0]).resolve(rel).toString();
    }

    // Leaves out the bodies of the Api<N> classes' methods, puts Android 14's
    // values in place of Build.VERSION_CODES constants, and checks that every
    // use of an Api<N> class is behind a check of the API level.
    static String mask(JavaCompiler javac, Path file, String text, Api api) throws IOException {
        JavacTask task = (JavacTask) javac.getTask(null, null, null, Arrays.asList("-proc:none"), null,
                Collections.singletonList(new SimpleJavaFileObject(file.toUri(), JavaFileObject.Kind.SOURCE) {
                    @Override
                    public CharSequence getCharContent(boolean ignore) {
                        return text;
                    }
                }));
        Trees trees = Trees.instance(task);
        SourcePositions positions = trees.getSourcePositions();
        TreeMap<Long, long[]> edits = new TreeMap<>(); // start -> {end}
        Map<Long, String> replacements = new HashMap<>();
        for (CompilationUnitTree unit : task.parse()) {
            LineMap lines = unit.getLineMap();
            new TreePathScanner<Void, Void>() {
                int apiLevel = 0; // of the Api<N> class being scanned

                @Override
                public Void visitClass(ClassTree node, Void v) {
                    Matcher m = API_CLASS.matcher(node.getSimpleName().toString());
                    int saved = apiLevel;
                    if (m.matches() && Integer.parseInt(m.group(1)) > BASE_LEVEL) {
                        apiLevel = Integer.parseInt(m.group(1));
                    }
                    super.visitClass(node, v);
                    apiLevel = saved;
                    return null;
                }

                @Override
                public Void visitMethod(MethodTree node, Void v) {
                    if (apiLevel > 0 && node.getBody() != null) {
                        long start = positions.getStartPosition(unit, node.getBody());
                        long end = positions.getEndPosition(unit, node.getBody());
                        edits.put(start, new long[] {end});
                        replacements.put(start, "{ throw null; }");
                        return null;
                    }
                    return super.visitMethod(node, v);
                }

                @Override
                public Void visitMemberSelect(MemberSelectTree node, Void v) {
                    String expression = node.getExpression().toString();
                    if (expression.equals("Build.VERSION_CODES") || expression.equals("VERSION_CODES")
                            || expression.equals("android.os.Build.VERSION_CODES")) {
                        String value = api.constant("android.os.Build.VERSION_CODES", node.getIdentifier().toString());
                        long start = positions.getStartPosition(unit, node);
                        if (value == null) {
                            fail(file + ":" + lines.getLineNumber(start) + ": " + node
                                    + " is not in Android 14's API");
                        } else {
                            edits.put(start, new long[] {positions.getEndPosition(unit, node)});
                            replacements.put(start, "/*" + node.getIdentifier() + "*/ " + value);
                        }
                        return null;
                    }
                    Matcher m = API_CLASS.matcher(simpleName(expression));
                    if (apiLevel == 0 && m.matches() && Integer.parseInt(m.group(1)) > BASE_LEVEL) {
                        int needed = Integer.parseInt(m.group(1));
                        int guarded = guardedLevel(getCurrentPath(), api);
                        if (guarded < needed) {
                            long start = positions.getStartPosition(unit, node);
                            fail(file + ":" + lines.getLineNumber(start) + ": " + node + " needs API " + needed
                                    + " but runs " + (guarded == 0 ? "without a check of Build.VERSION.SDK_INT"
                                            : "where SDK_INT is only known to be at least " + guarded));
                        }
                    }
                    return super.visitMemberSelect(node, v);
                }
            }.scan(unit, null);
        }
        StringBuilder out = new StringBuilder(text);
        for (Map.Entry<Long, long[]> e : edits.descendingMap().entrySet()) {
            // Keep the line breaks, so that errors name the original lines.
            String replaced = text.substring(e.getKey().intValue(), (int) e.getValue()[0]);
            out.replace(e.getKey().intValue(), (int) e.getValue()[0],
                    replacements.get(e.getKey()) + replaced.replaceAll("[^\\n]", ""));
        }
        // Imports that only the left-out bodies used go as well.
        String masked = out.toString();
        String body = masked.replaceAll("(?m)^import .*$", "");
        Matcher imports = Pattern.compile("(?m)^import\\s+(?!static)[\\w.]*\\.(\\w+)\\s*;").matcher(masked);
        StringBuffer kept = new StringBuffer();
        while (imports.find()) {
            boolean used = Pattern.compile("\\b" + imports.group(1) + "\\b").matcher(body).find();
            imports.appendReplacement(kept, used ? Matcher.quoteReplacement(imports.group()) : "");
        }
        imports.appendTail(kept);
        return kept.toString();
    }

    // The API level that the enclosing conditions guarantee where the path
    // leads: the branch of an if or ?: that runs when SDK_INT >= / > LEVEL
    // (or the else branch of SDK_INT < / <= LEVEL), or what follows an
    // "if (SDK_INT < LEVEL) return;" in the same block.
    static int guardedLevel(TreePath path, Api api) {
        int level = 0;
        Tree child = null;
        for (TreePath p = path; p != null; child = p.getLeaf(), p = p.getParentPath()) {
            Tree leaf = p.getLeaf();
            ExpressionTree condition = null;
            boolean thenSide = false;
            if (leaf instanceof BlockTree) {
                // An earlier "if (SDK_INT < LEVEL) return/throw" in the same block.
                for (StatementTree statement : ((BlockTree) leaf).getStatements()) {
                    if (statement == child) {
                        break;
                    }
                    if (statement instanceof IfTree && ((IfTree) statement).getElseStatement() == null
                            && leaves(((IfTree) statement).getThenStatement())) {
                        level = Math.max(level, known(((IfTree) statement).getCondition(), false, api));
                    }
                }
                continue;
            }
            if (leaf instanceof IfTree) {
                IfTree it = (IfTree) leaf;
                condition = it.getCondition();
                if (child == it.getThenStatement()) {
                    thenSide = true;
                } else if (child != it.getElseStatement()) {
                    continue;
                }
            } else if (leaf instanceof ConditionalExpressionTree) {
                ConditionalExpressionTree ce = (ConditionalExpressionTree) leaf;
                condition = ce.getCondition();
                if (child == ce.getTrueExpression()) {
                    thenSide = true;
                } else if (child != ce.getFalseExpression()) {
                    continue;
                }
            }
            if (condition != null) {
                level = Math.max(level, known(condition, thenSide, api));
            }
        }
        return level;
    }

    // The level that holds where CONDITION is true (thenSide) or false.
    static int known(ExpressionTree condition, boolean thenSide, Api api) {
        while (condition instanceof ParenthesizedTree) {
            condition = ((ParenthesizedTree) condition).getExpression();
        }
        if (!(condition instanceof BinaryTree)) {
            return 0;
        }
        BinaryTree b = (BinaryTree) condition;
        if (!b.getLeftOperand().toString().endsWith("SDK_INT")) {
            return 0;
        }
        int value = levelOf(b.getRightOperand(), api);
        switch (b.getKind()) {
        case GREATER_THAN_EQUAL: return thenSide ? value : 0;
        case GREATER_THAN: return thenSide ? value + 1 : 0;
        case LESS_THAN: return thenSide ? 0 : value;
        case LESS_THAN_EQUAL: return thenSide ? 0 : value + 1;
        default: return 0;
        }
    }

    // Whether a statement never completes normally: it ends in return or throw.
    static boolean leaves(StatementTree statement) {
        if (statement instanceof BlockTree) {
            List<? extends StatementTree> statements = ((BlockTree) statement).getStatements();
            return !statements.isEmpty() && leaves(statements.get(statements.size() - 1));
        }
        return statement instanceof ReturnTree || statement instanceof ThrowTree;
    }

    static int levelOf(ExpressionTree tree, Api api) {
        if (tree instanceof LiteralTree && ((LiteralTree) tree).getValue() instanceof Integer) {
            return (Integer) ((LiteralTree) tree).getValue();
        }
        if (tree instanceof MemberSelectTree) {
            String value = api.constant("android.os.Build.VERSION_CODES",
                    ((MemberSelectTree) tree).getIdentifier().toString());
            if (value != null) {
                return Integer.parseInt(value.trim());
            }
        }
        return 0;
    }

    // ---- The stand-ins against Android 14 and Qt ----

    static void standIns(Api api, String[] qtDirs, String[] standInDirs) throws Exception {
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        Map<String, Map<String, ClassTree>> qt = new LinkedHashMap<>();
        for (String dir : qtDirs) {
            qt.put(dir, new HashMap<>());
        }
        int checked = 0;
        for (String dir : standInDirs) {
            Path classes = Files.createTempDirectory("standins");
            try {
                List<Path> files = javaFiles(dir);
                DiagnosticCollector<JavaFileObject> diagnostics = new DiagnosticCollector<>();
                StandardJavaFileManager fm = javac.getStandardFileManager(diagnostics, null, StandardCharsets.UTF_8);
                boolean ok = javac.getTask(null, fm, diagnostics,
                        // The first folder holds what the others may use (StandInOnly).
                        Arrays.asList("-proc:none", "-nowarn", "-sourcepath", standInDirs[0],
                                "-d", classes.toString(), "-encoding", "UTF-8"), null,
                        fm.getJavaFileObjectsFromPaths(files)).call();
                if (!ok) {
                    diagnostics.getDiagnostics().forEach(d -> System.out.println(d));
                    fail("the stand-ins in " + dir + " do not compile");
                    continue;
                }
                try (URLClassLoader loader = new URLClassLoader(new URL[] {classes.toUri().toURL()},
                        ClassLoader.getPlatformClassLoader())) {
                    List<String> names;
                    try (Stream<Path> walk = Files.walk(classes)) {
                        names = walk.filter(p -> p.toString().endsWith(".class"))
                                .map(p -> classes.relativize(p).toString().replace(File.separatorChar, '.')
                                        .replaceAll("\\.class$", ""))
                                .sorted().collect(Collectors.toList());
                    }
                    for (String name : names) {
                        Class<?> c = Class.forName(name, false, loader);
                        if (c.isSynthetic() || c.isAnonymousClass() || c.isLocalClass()) {
                            continue;
                        }
                        if (name.startsWith("android.")) {
                            checked += checkAndroid(api, c, dir);
                        } else if (name.startsWith("org.qtproject.")) {
                            for (Map.Entry<String, Map<String, ClassTree>> q : qt.entrySet()) {
                                checked += checkQt(javac, api, q.getKey(), q.getValue(), c, dir);
                            }
                        }
                    }
                }
            } finally {
                try (Stream<Path> walk = Files.walk(classes)) {
                    walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
                }
            }
        }
        System.out.println("Checked " + checked + " stand-in members against Android 14's API list and "
                + qtDirs.length + " Qt release(s)");
    }

    static boolean standInOnly(AnnotatedElement e) {
        for (java.lang.annotation.Annotation a : e.getAnnotations()) {
            if (a.annotationType().getSimpleName().equals("StandInOnly")) {
                return true;
            }
        }
        return false;
    }

    static boolean visible(int modifiers) {
        return Modifier.isPublic(modifiers) || Modifier.isProtected(modifiers);
    }

    static List<String> simpleParams(Class<?>[] types) {
        List<String> names = new ArrayList<>();
        for (Class<?> t : types) {
            names.add(t.getSimpleName());
        }
        return names;
    }

    static String apiName(Class<?> c) {
        return c.getName().replace('$', '.');
    }

    static int checkAndroid(Api api, Class<?> c, String dir) {
        String name = apiName(c);
        if (standInOnly(c) || !visible(c.getModifiers())) {
            return 0;
        }
        if (!api.classes.containsKey(name)) {
            return checkAgainstClass(c, name, dir);
        }
        int checked = 1;
        // What the compiled calls depend on: an interface is called as one,
        // a static member statically, and a method by its return type.
        if (c.isInterface() != api.classes.get(name).isInterface) {
            fail(dir + ": stand-in " + name + (c.isInterface() ? " is an interface, Android 14's is a class"
                    : " is a class, Android 14's is an interface"));
        }
        for (Field f : c.getDeclaredFields()) {
            if (f.isSynthetic() || !visible(f.getModifiers()) || standInOnly(f)) {
                continue;
            }
            ++checked;
            Member m = findAndroid(api, name, "field", f.getName(), null, new HashSet<>());
            if (m == null) {
                fail(dir + ": stand-in field " + name + "." + f.getName() + " is not in Android 14's API");
            } else if (m.isStatic != Modifier.isStatic(f.getModifiers()) || !sameType(m.type, f.getType())) {
                fail(dir + ": stand-in field " + name + "." + f.getName() + " is declared "
                        + (Modifier.isStatic(f.getModifiers()) ? "static " : "") + f.getType().getSimpleName()
                        + ", Android 14's " + (m.isStatic ? "static " : "") + m.type);
            } else if (m.value != null && Modifier.isStatic(f.getModifiers()) && Modifier.isFinal(f.getModifiers())) {
                try {
                    f.setAccessible(true);
                    Object value = f.get(null);
                    String expected = name.equals(VERSION_CODES) ? String.valueOf(api.level(m.value))
                            : m.value.replaceAll("^\"|\"$", "");
                    if (value != null && !String.valueOf(value).equals(expected)
                            && !(value instanceof Long && (value + "L").equals(expected))) {
                        fail(dir + ": stand-in constant " + name + "." + f.getName() + " is " + value
                                + ", Android 14's is " + m.value);
                    }
                } catch (ReflectiveOperationException | LinkageError e) {
                    // Not a constant the stand-in can show without running code.
                }
            }
        }
        for (Constructor<?> k : c.getDeclaredConstructors()) {
            if (k.isSynthetic() || !visible(k.getModifiers()) || standInOnly(k)) {
                continue;
            }
            ++checked;
            List<String> params = simpleParams(k.getParameterTypes());
            if (c.isMemberClass() && !Modifier.isStatic(c.getModifiers()) && !params.isEmpty()) {
                params.remove(0); // the outer instance
            }
            if (findAndroid(api, name, "ctor", c.getSimpleName(), params, new HashSet<>()) == null
                    && !(params.isEmpty() && c.getDeclaredConstructors().length == 1 && !hasDeclaredCtors(api, name))) {
                fail(dir + ": stand-in constructor " + name + params + " is not in Android 14's API");
            }
        }
        for (Method method : c.getDeclaredMethods()) {
            if (method.isSynthetic() || method.isBridge() || !visible(method.getModifiers()) || standInOnly(method)) {
                continue;
            }
            ++checked;
            List<String> params = simpleParams(method.getParameterTypes());
            Member m = findAndroid(api, name, "method", method.getName(), params, new HashSet<>());
            if (m == null && !inJdk(name, api, method)) {
                fail(dir + ": stand-in method " + name + "." + method.getName() + params
                        + " is not in Android 14's API");
            } else if (m != null && (m.isStatic != Modifier.isStatic(method.getModifiers())
                    || !sameType(m.type, method.getReturnType()))) {
                fail(dir + ": stand-in method " + name + "." + method.getName() + params + " is declared "
                        + (Modifier.isStatic(method.getModifiers()) ? "static " : "")
                        + method.getReturnType().getSimpleName() + ", Android 14's " + (m.isStatic ? "static " : "")
                        + m.type);
            }
        }
        return checked;
    }

    static int checkAgainstClass(Class<?> c, String name, String dir) {
        Class<?> real;
        try {
            real = Class.forName(c.getName(), false, android23);
        } catch (ClassNotFoundException | LinkageError e) {
            fail(dir + ": stand-in class " + name + " is not in Android 14's API");
            return 1;
        }
        int checked = 1;
        for (Field f : c.getDeclaredFields()) {
            if (!f.isSynthetic() && visible(f.getModifiers()) && !standInOnly(f)) {
                ++checked;
                try {
                    real.getField(f.getName());
                } catch (NoSuchFieldException e) {
                    fail(dir + ": stand-in field " + name + "." + f.getName() + " is not in Android's API");
                }
            }
        }
        for (Method m : c.getDeclaredMethods()) {
            if (!m.isSynthetic() && !m.isBridge() && visible(m.getModifiers()) && !standInOnly(m)) {
                ++checked;
                boolean found = false;
                for (Method r : real.getMethods()) {
                    found |= r.getName().equals(m.getName())
                            && simpleParams(r.getParameterTypes()).equals(simpleParams(m.getParameterTypes()));
                }
                if (!found) {
                    fail(dir + ": stand-in method " + name + "." + m.getName()
                            + simpleParams(m.getParameterTypes()) + " is not in Android's API");
                }
            }
        }
        return checked;
    }

    static boolean hasDeclaredCtors(Api api, String name) {
        ApiClass c = api.classes.get(name);
        return c != null && c.members.stream().anyMatch(m -> m.kind.equals("ctor"));
    }

    static Member findAndroid(Api api, String className, String kind, String name, List<String> params,
            Set<String> seen) {
        if (!seen.add(className)) {
            return null;
        }
        ApiClass c = api.classes.get(className);
        if (c == null) {
            return null;
        }
        for (Member m : c.members) {
            if (m.kind.equals(kind) && (kind.equals("ctor") || m.name.equals(name))
                    && (params == null || sameParams(m.params, params))) {
                return m;
            }
        }
        if (kind.equals("ctor")) {
            return null;
        }
        for (String s : c.supers) {
            Member m = findAndroid(api, s, kind, name, params, seen);
            if (m != null) {
                return m;
            }
        }
        return null;
    }

    // A method the class inherits from the JDK (Object's, an interface's).
    static boolean inJdk(String className, Api api, Method method) {
        Deque<String> todo = new ArrayDeque<>(Collections.singleton(className));
        Set<String> seen = new HashSet<>();
        todo.add("java.lang.Object");
        while (!todo.isEmpty()) {
            String name = todo.poll();
            if (!seen.add(name)) {
                continue;
            }
            ApiClass c = api.classes.get(name);
            if (c != null) {
                todo.addAll(c.supers);
                continue;
            }
            try {
                Class<?> jdk = Class.forName(name, false, ClassLoader.getPlatformClassLoader());
                for (Method m : jdk.getMethods()) {
                    if (m.getName().equals(method.getName())
                            && simpleParams(m.getParameterTypes()).equals(simpleParams(method.getParameterTypes()))) {
                        return true;
                    }
                }
            } catch (ClassNotFoundException e) {
                // Not a JDK class either.
            }
        }
        return false;
    }

    static boolean sameType(String api, Class<?> standIn) {
        return api == null || api.equals(standIn.getSimpleName()) || api.matches("[A-Z][A-Z0-9]?(\\[\\])*");
    }

    static boolean sameParams(List<String> api, List<String> standIn) {
        if (api.size() != standIn.size()) {
            return false;
        }
        for (int i = 0; i < api.size(); ++i) {
            String a = api.get(i);
            // A type variable (T, E) erases to its bound: accept any type.
            if (!a.equals(standIn.get(i)) && !a.matches("[A-Z][A-Z0-9]?(\\[\\])*")) {
                return false;
            }
        }
        return true;
    }

    // Qt's classes are read from its sources: the stand-in's class must be
    // there, and each member by name and number of parameters, in the class
    // or the classes it extends (Android's, for what Qt inherits).
    static int checkQt(JavaCompiler javac, Api api, String qtDir, Map<String, ClassTree> cache, Class<?> c,
            String dir) throws IOException {
        if (standInOnly(c) || !visible(c.getModifiers())) {
            return 0;
        }
        String name = c.getName().replace('$', '.');
        ClassTree tree = qtClass(javac, qtDir, cache, name);
        if (tree == null) {
            fail(dir + ": stand-in class " + name + " is not in Qt's Java (" + qtDir + ")");
            return 1;
        }
        int checked = 1;
        for (Field f : c.getDeclaredFields()) {
            if (!f.isSynthetic() && !standInOnly(f) && !Modifier.isPrivate(f.getModifiers())) {
                ++checked;
                if (!hasQtMember(javac, api, qtDir, cache, name, f.getName(), -1, new HashSet<>())) {
                    fail(dir + ": stand-in field " + name + "." + f.getName() + " is not in Qt's Java (" + qtDir + ")");
                }
            }
        }
        for (Method m : c.getDeclaredMethods()) {
            if (!m.isSynthetic() && !m.isBridge() && !standInOnly(m) && !Modifier.isPrivate(m.getModifiers())) {
                ++checked;
                if (!hasQtMember(javac, api, qtDir, cache, name, m.getName(), m.getParameterCount(), new HashSet<>())) {
                    fail(dir + ": stand-in method " + name + "." + m.getName() + "(" + m.getParameterCount()
                            + " parameters) is not in Qt's Java (" + qtDir + ")");
                }
            }
        }
        return checked;
    }

    static ClassTree qtClass(JavaCompiler javac, String qtDir, Map<String, ClassTree> cache, String name)
            throws IOException {
        if (cache.containsKey(name)) {
            return cache.get(name);
        }
        ClassTree found = null;
        String pkg = name.substring(0, name.lastIndexOf('.'));
        String[] outer = name.substring(pkg.length() + 1).split("\\.");
        Path file = Paths.get(qtDir, pkg.replace('.', File.separatorChar), outer[0] + ".java");
        if (Files.isRegularFile(file)) {
            JavacTask task = (JavacTask) javac.getTask(null, null, d -> { }, Arrays.asList("-proc:none"), null,
                    javac.getStandardFileManager(null, null, StandardCharsets.UTF_8).getJavaFileObjects(file.toFile()));
            for (CompilationUnitTree unit : task.parse()) {
                for (Tree t : unit.getTypeDecls()) {
                    if (t instanceof ClassTree && ((ClassTree) t).getSimpleName().contentEquals(outer[0])) {
                        found = (ClassTree) t;
                    }
                }
                if (found != null) {
                    cache.put("imports:" + name, null);
                    importsOf.put(name, unit);
                }
            }
            for (int i = 1; found != null && i < outer.length; ++i) {
                ClassTree next = null;
                for (Tree t : found.getMembers()) {
                    if (t instanceof ClassTree && ((ClassTree) t).getSimpleName().contentEquals(outer[i])) {
                        next = (ClassTree) t;
                    }
                }
                found = next;
            }
        }
        cache.put(name, found);
        return found;
    }

    static final Map<String, CompilationUnitTree> importsOf = new HashMap<>();

    static boolean hasQtMember(JavaCompiler javac, Api api, String qtDir, Map<String, ClassTree> cache,
            String className, String member, int params, Set<String> seen) throws IOException {
        if (!seen.add(className)) {
            return false;
        }
        if (!className.startsWith("org.qtproject.")) {
            // What Qt's class inherits from Android's.
            return findAndroid(api, className, params < 0 ? "field" : "method", member, null, new HashSet<>()) != null;
        }
        ClassTree tree = qtClass(javac, qtDir, cache, className);
        if (tree == null) {
            return false;
        }
        for (Tree t : tree.getMembers()) {
            if (params < 0 && t instanceof VariableTree && ((VariableTree) t).getName().contentEquals(member)) {
                return true;
            }
            if (params >= 0 && t instanceof MethodTree && ((MethodTree) t).getName().contentEquals(member)
                    && ((MethodTree) t).getParameters().size() == params) {
                return true;
            }
        }
        List<Tree> supers = new ArrayList<>();
        if (tree.getExtendsClause() != null) {
            supers.add(tree.getExtendsClause());
        }
        supers.addAll(tree.getImplementsClause());
        for (Tree s : supers) {
            String simple = stripGenerics(s.toString());
            if (hasQtMember(javac, api, qtDir, cache, resolve(className, simple), member, params, seen)) {
                return true;
            }
        }
        return false;
    }

    // The full name of a type named in a Qt source, from its imports or its package.
    static String resolve(String className, String simple) {
        if (simple.contains(".") && Character.isLowerCase(simple.charAt(0))) {
            return simple;
        }
        CompilationUnitTree unit = importsOf.get(className);
        if (unit != null) {
            for (ImportTree i : unit.getImports()) {
                String imported = i.getQualifiedIdentifier().toString();
                if (imported.endsWith("." + simple)) {
                    return imported;
                }
            }
            return unit.getPackageName() + "." + simple;
        }
        return className.substring(0, className.lastIndexOf('.') + 1) + simple;
    }
}
