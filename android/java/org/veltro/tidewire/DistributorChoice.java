// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Context;
import android.content.Intent;
import android.content.SharedPreferences;
import android.content.pm.ActivityInfo;
import android.content.pm.ApplicationInfo;
import android.content.pm.PackageManager;
import android.content.pm.ResolveInfo;
import android.net.Uri;
import android.os.Build;
import android.util.Log;

import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * Which distributor to use: the installed ones that can be used, the user's
 * default, the one the application saved, and the distributor link
 * ({@link LinkActivity}). A distributor that runs inside this application
 * (the one for Google's push service) is offered only where Google Play
 * services are installed: elsewhere it can only fail. None of the calls
 * throws: a failure is logged and reported as "none" or "unknown".
 */
final class DistributorChoice {
    private static final String TAG = Library.TAG;

    // The user's default distributor is the one whose activity handles this
    // link; "android" is the system's chooser, meaning there is no default.
    static final String LINK_URI = "unifiedpush://link";
    static final String SYSTEM_CHOOSER_PACKAGE = "android";

    // Without it the distributor embedded in this application cannot register.
    static final String GOOGLE_SERVICES_PACKAGE = "com.google.android.gms";

    static final String PREFERENCES_NAME = "org.veltro.tidewire";
    static final String PREFERENCE_DISTRIBUTOR = "distributor";

    private DistributorChoice() {
    }

    /**
     * The distributor to use: the one chosen before while it is still
     * installed; else the user's default distributor; else the only installed
     * one. The answer is remembered for the next call. Returns null when there
     * is none to use, also when the lookup fails.
     */
    static String selectDistributor(Context context) {
        try {
            if (context == null) {
                Log.w(TAG, "No context to look for a distributor with");
                return null;
            }
            Set<String> installed = usableDistributors(context);
            String saved = savedDistributor(context);
            if (saved != null) {
                if (installed.contains(saved)) {
                    return saved;
                }
                Log.i(TAG, "Distributor " + saved + " is no longer installed");
                forgetDistributor(context);
            }
            String chosen = defaultDistributor(context);
            if (chosen == null || !installed.contains(chosen)) {
                chosen = installed.size() == 1 ? installed.iterator().next() : null;
            }
            if (chosen == null) {
                Log.i(TAG, installed.isEmpty() ? "No distributor installed"
                                               : "Several distributors and no default: the user must choose");
                return null;
            }
            saveDistributor(context, chosen);
            return chosen;
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not select a distributor", e);
            return null;
        }
    }

    /** The package names of the usable distributors, each once; empty when the lookup fails. */
    static String[] getDistributors(Context context) {
        try {
            if (context == null) {
                return new String[0];
            }
            Set<String> installed = usableDistributors(context);
            return installed.toArray(new String[0]);
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not list the distributors", e);
            return new String[0];
        }
    }

    /**
     * The usable distributors with the names the user knows them by: package
     * name and label, one pair after the other. A label is null when the
     * system has none. Empty when the lookup fails.
     */
    static String[] listDistributors(Context context) {
        String[] names = getDistributors(context);
        String[] pairs = new String[names.length * 2];
        for (int i = 0; i < names.length; ++i) {
            pairs[2 * i] = names[i];
            pairs[2 * i + 1] = label(context, names[i]);
        }
        return pairs;
    }

    /** The saved distributor, or null. */
    static String getSavedDistributor(Context context) {
        return context == null ? null : savedDistributor(context);
    }

    /**
     * "installed" while the distributor's package is installed, "missing"
     * once it is not; null when the lookup fails. A registration is dropped
     * on "missing" only.
     */
    static String installState(Context context, String distributorName) {
        if (context == null || Distributor.isEmpty(distributorName)) {
            return null;
        }
        try {
            getApplicationInfo(context.getPackageManager(), distributorName);
            return "installed";
        } catch (PackageManager.NameNotFoundException e) {
            return "missing";
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not look for distributor " + distributorName, e);
            return null;
        }
    }

    /**
     * Starts the distributor link ({@link LinkActivity}); its result reaches
     * the native library. Where it cannot start, the result is "unavailable".
     */
    static void startLink(Context context) {
        try {
            if (context == null) {
                throw new IllegalStateException("no context");
            }
            Intent intent = new Intent(context, LinkActivity.class);
            // From the application context an activity starts in a task of its own.
            intent.addFlags(Intent.FLAG_ACTIVITY_NEW_TASK);
            context.startActivity(intent);
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not start the distributor link", e);
            LinkActivity.report(LinkActivity.UNAVAILABLE, null);
        }
    }

    /** Whether {@code distributorName} is a distributor that can be used here. */
    static boolean isUsable(Context context, String distributorName) {
        try {
            return usableDistributors(context).contains(distributorName);
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not list the distributors", e);
            return false;
        }
    }

    /** Remembers {@code distributorName} for {@link #selectDistributor}; null or empty forgets the choice. */
    static void saveDistributor(Context context, String distributorName) {
        if (Distributor.isEmpty(distributorName)) {
            forgetDistributor(context);
            return;
        }
        try {
            preferences(context).edit().putString(PREFERENCE_DISTRIBUTOR, distributorName).apply();
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not save the distributor", e);
        }
    }

    /** Forgets the remembered distributor, so that {@link #selectDistributor} chooses again. */
    static void forgetDistributor(Context context) {
        try {
            preferences(context).edit().remove(PREFERENCE_DISTRIBUTOR).apply();
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not forget the distributor", e);
        }
    }

    /** The remembered distributor, or null. */
    static String savedDistributor(Context context) {
        try {
            String saved = preferences(context).getString(PREFERENCE_DISTRIBUTOR, null);
            return Distributor.isEmpty(saved) ? null : saved;
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not read the saved distributor", e);
            return null;
        }
    }

    private static SharedPreferences preferences(Context context) {
        return context.getSharedPreferences(PREFERENCES_NAME, Context.MODE_PRIVATE);
    }

    // The installed ones, less the embedded distributor where Google Play
    // services are missing.
    private static Set<String> usableDistributors(Context context) {
        Set<String> installed = installedDistributors(context);
        String ownPackage = context.getPackageName();
        if (installed.contains(ownPackage) && !hasGoogleServices(context)) {
            installed.remove(ownPackage);
        }
        return installed;
    }

    private static boolean hasGoogleServices(Context context) {
        try {
            return getApplicationInfo(context.getPackageManager(), GOOGLE_SERVICES_PACKAGE).enabled;
        } catch (PackageManager.NameNotFoundException e) {
            return false;
        } catch (RuntimeException e) {
            // Unknown: offer it rather than hide it on a guess.
            Log.w(TAG, "Could not look for Google Play services", e);
            return true;
        }
    }

    private static String label(Context context, String packageName) {
        try {
            PackageManager pm = context.getPackageManager();
            CharSequence label = pm.getApplicationLabel(getApplicationInfo(pm, packageName));
            return label == null || label.length() == 0 ? null : label.toString();
        } catch (PackageManager.NameNotFoundException | RuntimeException e) {
            return null;
        }
    }

    private static ApplicationInfo getApplicationInfo(PackageManager pm, String packageName)
            throws PackageManager.NameNotFoundException {
        if (Build.VERSION.SDK_INT >= Build.VERSION_CODES.TIRAMISU) {
            return Api33.getApplicationInfo(pm, packageName, 0);
        }
        return Api21.getApplicationInfo(pm, packageName, 0);
    }

    private static Set<String> installedDistributors(Context context) {
        String ownPackage = context.getPackageName();
        Set<String> result = new LinkedHashSet<>();
        List<ResolveInfo> receivers = queryBroadcastReceivers(context.getPackageManager(),
                new Intent(Distributor.ACTION_REGISTER));
        if (receivers == null) {
            return result;
        }
        for (ResolveInfo receiver : receivers) {
            ActivityInfo info = receiver == null ? null : receiver.activityInfo;
            if (info == null || Distributor.isEmpty(info.packageName)) {
                continue;
            }
            // A receiver that is not exported cannot get our broadcast, unless
            // the distributor is part of this application.
            if (info.exported || info.packageName.equals(ownPackage)) {
                result.add(info.packageName);
            }
        }
        return result;
    }

    private static String defaultDistributor(Context context) {
        ResolveInfo activity = resolveActivity(context.getPackageManager(),
                new Intent(Intent.ACTION_VIEW, Uri.parse(LINK_URI)), PackageManager.MATCH_DEFAULT_ONLY);
        if (activity == null || activity.activityInfo == null) {
            return null;
        }
        String name = activity.activityInfo.packageName;
        return Distributor.isEmpty(name) || SYSTEM_CHOOSER_PACKAGE.equals(name) ? null : name;
    }

    private static List<ResolveInfo> queryBroadcastReceivers(PackageManager pm, Intent intent) {
        if (Build.VERSION.SDK_INT >= Build.VERSION_CODES.TIRAMISU) {
            return Api33.queryBroadcastReceivers(pm, intent, 0);
        }
        return Api21.queryBroadcastReceivers(pm, intent, 0);
    }

    private static ResolveInfo resolveActivity(PackageManager pm, Intent intent, int flags) {
        if (Build.VERSION.SDK_INT >= Build.VERSION_CODES.TIRAMISU) {
            return Api33.resolveActivity(pm, intent, flags);
        }
        return Api21.resolveActivity(pm, intent, flags);
    }

    // Calls of newer APIs live in classes of their own, so that older devices
    // never have to resolve them when they verify this class.
    private static final class Api21 {
        @SuppressWarnings("deprecation")
        static List<ResolveInfo> queryBroadcastReceivers(PackageManager pm, Intent intent, int flags) {
            return pm.queryBroadcastReceivers(intent, flags);
        }

        @SuppressWarnings("deprecation")
        static ResolveInfo resolveActivity(PackageManager pm, Intent intent, int flags) {
            return pm.resolveActivity(intent, flags);
        }

        @SuppressWarnings("deprecation")
        static ApplicationInfo getApplicationInfo(PackageManager pm, String packageName, int flags)
                throws PackageManager.NameNotFoundException {
            return pm.getApplicationInfo(packageName, flags);
        }
    }

    private static final class Api33 {
        static List<ResolveInfo> queryBroadcastReceivers(PackageManager pm, Intent intent, int flags) {
            return pm.queryBroadcastReceivers(intent, PackageManager.ResolveInfoFlags.of(flags));
        }

        static ResolveInfo resolveActivity(PackageManager pm, Intent intent, int flags) {
            return pm.resolveActivity(intent, PackageManager.ResolveInfoFlags.of(flags));
        }

        static ApplicationInfo getApplicationInfo(PackageManager pm, String packageName, int flags)
                throws PackageManager.NameNotFoundException {
            return pm.getApplicationInfo(packageName, PackageManager.ApplicationInfoFlags.of(flags));
        }
    }
}
