// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

import java.util.Objects;

/** Stand-in for android.content.ComponentName: a package and a class name. */
public final class ComponentName {
    private final String packageName;
    private final String className;

    public ComponentName(String pkg, String cls) {
        if (pkg == null || cls == null) {
            throw new NullPointerException("package name and class name are required");
        }
        this.packageName = pkg;
        this.className = cls;
    }

    public ComponentName(Context pkg, Class<?> cls) {
        this(pkg.getPackageName(), cls.getName());
    }

    public String getPackageName() {
        return packageName;
    }

    public String getClassName() {
        return className;
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof ComponentName && packageName.equals(((ComponentName) o).packageName)
                && className.equals(((ComponentName) o).className);
    }

    @Override
    public int hashCode() {
        return Objects.hash(packageName, className);
    }

    @Override
    public String toString() {
        return "ComponentInfo{" + packageName + "/" + className + "}";
    }
}
