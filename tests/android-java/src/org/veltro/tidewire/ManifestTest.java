// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.File;
import java.net.URI;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.TreeSet;

import javax.xml.parsers.DocumentBuilderFactory;

import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.Node;
import org.w3c.dom.NodeList;

/** The manifest fragment agrees with the classes it declares. Argument: the fragment's path. */
public final class ManifestTest {
    static final String ANDROID = "http://schemas.android.com/apk/res/android";

    public static void main(String[] args) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setNamespaceAware(true);
        factory.setFeature("http://apache.org/xml/features/disallow-doctype-decl", true);
        Document doc = factory.newDocumentBuilder().parse(new File(args[0]));
        Element manifest = doc.getDocumentElement();
        Check.equal("root element", "manifest", manifest.getTagName());

        Element application = child(manifest, "application");
        List<Element> receivers = children(application, "receiver");
        Check.equal("one receiver", 1, receivers.size());
        Element receiver = receivers.get(0);
        Check.equal("receiver class", MessageReceiver.class.getName(), receiver.getAttributeNS(ANDROID, "name"));
        Check.equal("receiver exported", "true", receiver.getAttributeNS(ANDROID, "exported"));
        Check.equal("receiver actions are the handled ones", new TreeSet<>(Arrays.asList(MessageReceiver.ACTIONS)),
                actions(children(receiver, "intent-filter")));

        // The distributor link: started by the library only, never by others.
        List<Element> activities = children(application, "activity");
        Check.equal("one activity", 1, activities.size());
        Element link = activities.get(0);
        Check.equal("activity class", LinkActivity.class.getName(), link.getAttributeNS(ANDROID, "name"));
        Check.equal("activity not exported", "false", link.getAttributeNS(ANDROID, "exported"));
        Check.isTrue("activity is an Activity", Class.forName(link.getAttributeNS(ANDROID, "name"))
                .getConstructor().newInstance() instanceof android.app.Activity);

        // Distributors bind to it before they deliver a message; one that
        // gets no binder unbinds at once.
        List<Element> services = children(application, "service");
        Check.equal("one service", 1, services.size());
        Element service = services.get(0);
        Check.equal("service class", RaiseToForegroundService.class.getName(), service.getAttributeNS(ANDROID, "name"));
        Check.equal("service exported", "true", service.getAttributeNS(ANDROID, "exported"));
        Check.equal("service action", new TreeSet<>(Arrays.asList(RaiseToForegroundService.ACTION)),
                actions(children(service, "intent-filter")));
        Object instance = Class.forName(service.getAttributeNS(ANDROID, "name")).getConstructor().newInstance();
        Check.isTrue("service is a Service", instance instanceof android.app.Service);
        RaiseToForegroundService raise = (RaiseToForegroundService) instance;
        android.os.IBinder binder = raise.onBind(new android.content.Intent(RaiseToForegroundService.ACTION));
        Check.isTrue("service returns a binder", binder != null);
        Check.isTrue("the same binder each time", binder == new RaiseToForegroundService().onBind(null));
        // The wake service's entry is the application's to add (its process
        // and library name are the application's): the fragment shows it.
        Check.isTrue("the wake service is documented",
                new String(java.nio.file.Files.readAllBytes(new File(args[0]).toPath()),
                        java.nio.charset.StandardCharsets.UTF_8).contains("android:name=\"" + WakeUp.SERVICE + "\""));

        List<Element> queries = children(child(manifest, "queries"), "intent");
        Check.equal("queried actions",
                new TreeSet<>(Arrays.asList(Distributor.ACTION_REGISTER, Distributor.ACTION_UNREGISTER,
                        "android.intent.action.VIEW")),
                actions(queries));
        List<String> schemes = new ArrayList<>();
        for (Element intent : queries) {
            for (Element data : children(intent, "data")) {
                schemes.add(data.getAttributeNS(ANDROID, "scheme"));
            }
        }
        Check.equal("queried link scheme", Arrays.asList(URI.create(DistributorChoice.LINK_URI).getScheme()), schemes);
        // Without it, from API 30 on Google Play services look missing.
        List<String> packages = new ArrayList<>();
        for (Element p : children(child(manifest, "queries"), "package")) {
            packages.add(p.getAttributeNS(ANDROID, "name"));
        }
        Check.equal("queried packages", Arrays.asList(DistributorChoice.GOOGLE_SERVICES_PACKAGE), packages);
        System.exit(Check.finish("ManifestTest"));
    }

    static TreeSet<String> actions(List<Element> parents) {
        TreeSet<String> result = new TreeSet<>();
        for (Element parent : parents) {
            for (Element action : children(parent, "action")) {
                result.add(action.getAttributeNS(ANDROID, "name"));
            }
        }
        return result;
    }

    static Element child(Element parent, String tag) {
        List<Element> found = children(parent, tag);
        Check.equal("one <" + tag + "> in <" + parent.getTagName() + ">", 1, found.size());
        return found.get(0);
    }

    static List<Element> children(Element parent, String tag) {
        List<Element> result = new ArrayList<>();
        NodeList nodes = parent.getChildNodes();
        for (int i = 0; i < nodes.getLength(); i++) {
            Node n = nodes.item(i);
            if (n instanceof Element && tag.equals(((Element) n).getTagName())) {
                result.add((Element) n);
            }
        }
        return result;
    }
}
