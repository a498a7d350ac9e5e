// SPDX-License-Identifier: LGPL-2.1-or-later
package android.app;

import android.content.ContextWrapper;
import android.content.Intent;
import android.os.Bundle;

/**
 * Stand-in for android.app.Activity: what an activity that starts another
 * one for a result uses. A test plays the system: it calls onCreate, reads
 * what was started, and calls onActivityResult.
 */
public class Activity extends ContextWrapper {
    public static final int RESULT_CANCELED = 0;
    public static final int RESULT_OK = -1;

    /** Stand-in only: what startActivityForResult was given, and whether finish() ran. */
    @standin.StandInOnly
    public Intent startedForResult;
    @standin.StandInOnly
    public int requestCode = -1;
    @standin.StandInOnly
    public boolean finished;
    /** Stand-in only: thrown by startActivityForResult, as a device without a handler does. */
    @standin.StandInOnly
    public RuntimeException startFailure;

    public Activity() {
        super(null);
    }

    protected void onCreate(Bundle savedInstanceState) {
    }

    public void startActivityForResult(Intent intent, int requestCode) {
        if (startFailure != null) {
            throw startFailure;
        }
        this.startedForResult = intent;
        this.requestCode = requestCode;
    }

    protected void onActivityResult(int requestCode, int resultCode, Intent data) {
    }

    public void finish() {
        finished = true;
    }
}
