/*
 * Gives each error class an out-of-line destructor and turns errno values into the Chinese texts
 * shown to the user.
 */
#include "numbra/support/errors.h"

#include <cerrno>
#include <cstring>

namespace numbra {
// Out-of-line destructors anchor the vtables in one object file.
Error::~Error() = default;
ValueError::~ValueError() = default;
RuntimeError::~RuntimeError() = default;
IndexError::~IndexError() = default;
OSError::~OSError() = default;
FileNotFoundError::~FileNotFoundError() = default;

std::string system_error_text(int err) {
  switch (err) {
    // Numbers that read alike to a user, such as EACCES and EPERM here, share one text.
    case EACCES:
    case EPERM: return "没有权限";
    case ENOENT: return "文件或文件夹不存在";
    case ENOTDIR: return "路径中有一段不是文件夹";
    case EISDIR: return "这是一个文件夹";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出磁盘配额";
    case EROFS: return "磁盘是只读的";
    case ENAMETOOLONG: return "文件名太长";
    case EEXIST: return "文件已存在";
    case EBUSY: return "文件正被占用";
    case ETXTBSY: return "文件正被运行";
    case EMFILE:
    case ENFILE: return "打开的文件太多";
    case EIO: return "读写出错（输入/输出错误）";
    case ELOOP: return "符号链接层数太多";
    case EXDEV: return "不能跨磁盘移动";
    case ENOMEM: return "内存不足";
    case ENOEXEC: return "不是可执行的程序";
    // Any other number, an unknown one included, gets std::strerror's text.
    default: return std::strerror(err);
  }
}

}  // namespace numbra
