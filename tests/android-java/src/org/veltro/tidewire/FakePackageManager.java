// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.ComponentName;
import android.content.Intent;
import android.content.pm.ActivityInfo;
import android.content.pm.ApplicationInfo;
import android.content.pm.PackageManager;
import android.content.pm.ResolveInfo;
import android.os.Build;
import android.os.Bundle;

import java.util.ArrayList;
import java.util.List;

/**
 * Installed REGISTER receivers and the handler of the distributor link, as a
 * device of level Build.VERSION.SDK_INT reports them: the ResolveInfoFlags
 * overloads fail below API 33, where they do not exist.
 */
final class FakePackageManager extends PackageManager {
    final List<ResolveInfo> registerReceivers = new ArrayList<>();
    String linkHandler; // package of the activity that handles the link, null for none
    RuntimeException failure;
    /** The meta-data of our receiver in the manifest; null when there is none. */
    Bundle receiverMetaData;
    /** Whether the manifest declares our receiver at all. */
    boolean receiverDeclared = true;
    /** The application's declared services (FakeContext's), and the wake service's process as declared. */
    java.util.Set<String> services = new java.util.HashSet<>();
    String wakeServiceProcess = FakeContext.PACKAGE + ":tidewire";
    /** Installed applications besides the REGISTER receivers' packages, with their labels (null: none). */
    final java.util.Map<String, String> applications = new java.util.HashMap<>();
    /** Packages whose application is installed but disabled. */
    final java.util.Set<String> disabled = new java.util.HashSet<>();

    static ResolveInfo component(String packageName, boolean exported) {
        ResolveInfo r = new ResolveInfo();
        r.activityInfo = new ActivityInfo();
        r.activityInfo.packageName = packageName;
        r.activityInfo.name = packageName + ".Receiver";
        r.activityInfo.exported = exported;
        return r;
    }

    private List<ResolveInfo> receivers(Intent intent) {
        if (failure != null) {
            throw failure;
        }
        if (Distributor.ACTION_REGISTER.equals(intent.getAction()) && intent.getPackage() == null) {
            return new ArrayList<>(registerReceivers);
        }
        return new ArrayList<>();
    }

    private ResolveInfo activity(Intent intent, long flags) {
        if (failure != null) {
            throw failure;
        }
        boolean link = Intent.ACTION_VIEW.equals(intent.getAction()) && intent.getData() != null
                && DistributorChoice.LINK_URI.equals(intent.getData().toString());
        if (!link || flags != MATCH_DEFAULT_ONLY || linkHandler == null) {
            return null;
        }
        return component(linkHandler, true);
    }

    private static void requireApi33() {
        if (Build.VERSION.SDK_INT < 33) {
            throw new NoSuchMethodError("ResolveInfoFlags overloads are API 33");
        }
    }

    @Override
    @Deprecated
    public List<ResolveInfo> queryBroadcastReceivers(Intent intent, int flags) {
        return receivers(intent);
    }

    @Override
    public List<ResolveInfo> queryBroadcastReceivers(Intent intent, ResolveInfoFlags flags) {
        requireApi33();
        return receivers(intent);
    }

    @Override
    @Deprecated
    public ResolveInfo resolveActivity(Intent intent, int flags) {
        return activity(intent, flags);
    }

    @Override
    public ResolveInfo resolveActivity(Intent intent, ResolveInfoFlags flags) {
        requireApi33();
        return activity(intent, flags.getValue());
    }

    private ApplicationInfo application(String packageName) throws NameNotFoundException {
        if (failure != null) {
            throw failure;
        }
        boolean installed = applications.containsKey(packageName) || FakeContext.PACKAGE.equals(packageName);
        for (ResolveInfo r : registerReceivers) {
            installed |= r.activityInfo.packageName.equals(packageName);
        }
        if (!installed) {
            throw new NameNotFoundException(packageName);
        }
        ApplicationInfo info = new ApplicationInfo();
        info.packageName = packageName;
        info.enabled = !disabled.contains(packageName);
        return info;
    }

    @Override
    @Deprecated
    public ApplicationInfo getApplicationInfo(String packageName, int flags) throws NameNotFoundException {
        return application(packageName);
    }

    @Override
    public ApplicationInfo getApplicationInfo(String packageName, ApplicationInfoFlags flags)
            throws NameNotFoundException {
        requireApi33();
        return application(packageName);
    }

    /** As a device: the package name where the application has no label. */
    @Override
    public CharSequence getApplicationLabel(ApplicationInfo info) {
        String label = applications.get(info.packageName);
        return label != null ? label : info.packageName;
    }

    private ActivityInfo receiver(ComponentName component, long flags) throws NameNotFoundException {
        if (!receiverDeclared || !FakeContext.PACKAGE.equals(component.getPackageName())
                || !MessageReceiver.class.getName().equals(component.getClassName())) {
            throw new NameNotFoundException(component.toString());
        }
        ActivityInfo info = component(FakeContext.PACKAGE, true).activityInfo;
        info.name = component.getClassName();
        if ((flags & GET_META_DATA) != 0 && receiverMetaData != null) {
            info.metaData = new Bundle(receiverMetaData);
        }
        return info;
    }

    /** As a device: a component without android:process runs in the application's process. */
    @Override
    public android.content.pm.ServiceInfo getServiceInfo(ComponentName component, int flags)
            throws NameNotFoundException {
        if (!FakeContext.PACKAGE.equals(component.getPackageName()) || !services.contains(component.getClassName())) {
            throw new NameNotFoundException(component.toString());
        }
        android.content.pm.ServiceInfo info = new android.content.pm.ServiceInfo();
        info.packageName = FakeContext.PACKAGE;
        info.name = component.getClassName();
        info.processName = WakeUp.SERVICE.equals(info.name) ? wakeServiceProcess : FakeContext.PACKAGE;
        return info;
    }

    @Override
    @Deprecated
    public ActivityInfo getReceiverInfo(ComponentName component, int flags) throws NameNotFoundException {
        return receiver(component, flags);
    }

    @Override
    public ActivityInfo getReceiverInfo(ComponentName component, ComponentInfoFlags flags)
            throws NameNotFoundException {
        requireApi33();
        return receiver(component, flags.getValue());
    }
}
