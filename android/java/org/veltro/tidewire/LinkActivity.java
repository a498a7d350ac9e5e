// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.app.Activity;
import android.app.PendingIntent;
import android.content.Intent;
import android.net.Uri;
import android.os.Bundle;
import android.util.Log;

/**
 * The distributor link of AND_3: an invisible activity that starts
 * "unifiedpush://link" for a result. The user's default distributor answers
 * at once, otherwise the system lets the user pick one; the distributor that
 * answers puts a PendingIntent of its own in the "pi" extra, whose creator
 * package names it. The result goes to the native library
 * ({@link Library#linkFinished}), which saves a chosen distributor.
 *
 * Started by {@link Distributor#startLink}; declared in the manifest with a
 * translucent theme.
 */
public class LinkActivity extends Activity {
    private static final String TAG = Library.TAG;
    static final int REQUEST_LINK = 1;

    /** The results, as DistributorChooser::LinkResult numbers them. */
    static final int CHOSEN = 0;
    static final int CANCELED = 1;
    static final int UNAVAILABLE = 2;

    /** Where a result goes; the tests put a recorder in place of the natives. */
    interface Listener {
        void linkFinished(int result, String distributor);
    }

    static volatile Listener listener = Library::linkFinished;

    @Override
    protected void onCreate(Bundle savedInstanceState) {
        super.onCreate(savedInstanceState);
        if (savedInstanceState != null) {
            return; // re-created while the link runs: its result comes here
        }
        try {
            startActivityForResult(new Intent(Intent.ACTION_VIEW, Uri.parse(DistributorChoice.LINK_URI)), REQUEST_LINK);
        } catch (RuntimeException e) {
            // ActivityNotFoundException: no distributor handles the link.
            Log.i(TAG, "No distributor handles the link: " + e.getClass().getName());
            done(UNAVAILABLE, null);
        }
    }

    @Override
    protected void onActivityResult(int requestCode, int resultCode, Intent data) {
        if (requestCode != REQUEST_LINK) {
            return;
        }
        if (resultCode != RESULT_OK) {
            done(CANCELED, null);
            return;
        }
        String chosen = creatorOf(data);
        if (chosen != null && !DistributorChoice.isUsable(this, chosen)) {
            Log.w(TAG, "The link answered with " + chosen + ", which is no distributor that can be used");
            chosen = null;
        }
        done(chosen != null ? CHOSEN : UNAVAILABLE, chosen);
    }

    private void done(int result, String distributor) {
        report(result, distributor);
        finish();
    }

    static void report(int result, String distributor) {
        try {
            listener.linkFinished(result, distributor);
        } catch (RuntimeException | LinkageError e) {
            Log.w(TAG, "Could not pass on the result of the distributor link", e);
        }
    }

    // Extras may be of any type: a bad one is no answer.
    @SuppressWarnings("deprecation")
    private static String creatorOf(Intent data) {
        try {
            Object pi = data == null ? null : data.getParcelableExtra(Distributor.EXTRA_PI);
            if (!(pi instanceof PendingIntent)) {
                return null;
            }
            String creator = ((PendingIntent) pi).getCreatorPackage();
            return Distributor.isEmpty(creator) ? null : creator;
        } catch (RuntimeException e) {
            Log.w(TAG, "Unreadable answer of the distributor link: " + e.getClass().getName());
            return null;
        }
    }
}
